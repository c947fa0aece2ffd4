#!/usr/bin/env python3
"""Benchmarks of varentad as it ships, beside the test peer:

  1. whole `varentash -list` runs at SERVERS servers x DEVICES devices,
     served by varentad and by the peer (the same sizes as time_list.py);
  2. requests per second for a small change (a server's flags, saved with
     its fsync before the reply) from 1, 8 and 32 clients at once, with a
     small configuration and at the large size; the flag is the callback
     bit, which asks for nothing more than the save (the auto-connect bit
     would have the service connect the server's devices as well);
  3. the service's peak resident memory at the large size.

    bench/service_bench.py --shell build/native/varentash \
        --service build/native/varentad --peer build/native/tests/varenta-peer \
        [--servers 1000] [--devices 10] [--runs 20] [--seconds 3]

The large configuration is written as the service's state file, and its
devices come from the stand-in backend (varentad --fake-backend), which
lists DEVICES devices for every server; nothing else differs from the
shipped service.
"""
import argparse
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from time_list import time_against_peer, time_runs  # noqa: E402

PIPE_NAME = "7C5E2A19-6F4D-4e83-B0E6-3D9A51F2C807"


def state_file(servers, devices):
    """The configuration of SERVERS servers whose DEVICES devices the
    stand-in backend lists, every one remembered with its identifier."""
    config = {"version": 1, "nextServerId": servers + 1, "nextDeviceId": 1,
              "servers": [], "devices": [],
              "policies": {"server": {"mode": 0, "rules": []}, "client": {"mode": 0, "rules": []}}}
    ident = 1
    for s in range(1, servers + 1):
        config["servers"].append({"id": s, "address": "usb-server-%04d.example.net" % s,
                                  "port": 32032, "flags": (s & 1) << 1})
        for d in range(1, devices + 1):
            config["devices"].append({"id": ident, "serverId": s, "busid": "1-%d" % d,
                                      "vid": 0x1d6b, "pid": d, "serial": "",
                                      "flags": 0, "timeout": 0})
            ident += 1
    config["nextDeviceId"] = ident
    return config


class Varentad:
    def __init__(self, binary, work, devices, config=None):
        self.work = work
        self.env = dict(os.environ, VARENTA_PIPE_DIR=os.path.join(work, "pipe"),
                        VARENTA_REGISTRY_DIR=os.path.join(work, "registry"))
        state = os.path.join(work, "state")
        os.makedirs(state)
        if config is not None:
            with open(os.path.join(state, "config.json"), "w") as f:
                json.dump(config, f)
        fake = os.path.join(work, "fake")
        with open(fake, "w") as f:
            f.write("devices %d\n" % devices)
        self.log = open(os.path.join(work, "varentad.log"), "wb")
        self.proc = subprocess.Popen(
            [binary, "--state-dir", state, "--sysfs", os.path.join(work, "no-sysfs"),
             "--group", "root" if os.getuid() == 0 else str(os.getgid()), "--fake-backend", fake],
            env=self.env, stdout=self.log, stderr=self.log)
        self.socket = os.path.join(work, "pipe", PIPE_NAME)
        for _ in range(400):
            if os.path.exists(self.socket):
                return
            time.sleep(0.025)
        raise SystemExit("varentad did not start")

    def peak_rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


def time_list(shell, env, runs, expect):
    times, size = time_runs(shell, env, runs)
    out = subprocess.run([shell, "-list"], env=env, capture_output=True)
    if out.stdout.count(b"Vid:") < expect:
        raise SystemExit("the listing shows %d devices, expected %d"
                         % (out.stdout.count(b"Vid:"), expect))
    return times, size


def word(n):
    return struct.pack("<I", n)


def set_flags(path, server, flags):
    """One small change over its own connection: handshake, 0x3004, status."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    try:
        s.sendall(word(3))
        if s.recv(4) != word(3):
            raise RuntimeError("handshake refused")
        s.sendall(word(os.getsid(0)) + word(os.getpid()) + word(0x3004) + word(server) + word(0)
                  + word(flags))
        reply = b""
        while len(reply) < 4:
            chunk = s.recv(4 - len(reply))
            if not chunk:
                raise RuntimeError("closed before the status")
            reply += chunk
        if reply != word(1):
            raise RuntimeError("refused")
    finally:
        s.close()


def changes_per_second(path, clients, seconds, servers):
    stop_at = time.monotonic() + seconds
    counts = [0] * clients
    errors = []

    def client(n):
        i = 0
        while time.monotonic() < stop_at:
            try:
                set_flags(path, 1 + (n % servers), (i & 1) << 1)
            except (OSError, RuntimeError) as e:
                errors.append(str(e))
                return
            i += 1
        counts[n] = i

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    if errors:
        raise SystemExit("changes failed: %s" % errors[0])
    return sum(counts) / elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shell", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--servers", type=int, default=1000)
    ap.add_argument("--devices", type=int, default=10)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=3)
    args = ap.parse_args()
    total = args.servers * args.devices

    with tempfile.TemporaryDirectory() as work:
        big = Varentad(args.service, os.path.join(work, "big"), args.devices,
                       state_file(args.servers, args.devices))
        try:
            # The stand-in backend reports every server once after the start.
            for _ in range(400):
                out = subprocess.run([args.shell, "-list"], env=big.env, capture_output=True)
                if out.stdout.count(b"Vid:") >= total:
                    break
                time.sleep(0.05)
            service_times, service_size = time_list(args.shell, big.env, args.runs, total)
            big_rates = {c: changes_per_second(big.socket, c, args.seconds, args.servers)
                         for c in (1, 8, 32)}
            rss = big.peak_rss_kib()
        finally:
            big.stop()

        small = Varentad(args.service, os.path.join(work, "small"), 2, state_file(10, 2))
        try:
            small_rates = {c: changes_per_second(small.socket, c, args.seconds, 10)
                           for c in (1, 8, 32)}
        finally:
            small.stop()

        peer_dir = os.path.join(work, "peer")
        os.makedirs(peer_dir)
        peer_times, peer_size = time_against_peer(args.shell, args.peer, peer_dir, args.servers,
                                                  args.devices, args.runs)

    def line(name, times, size):
        print("  %-9s min %6.1f ms  median %6.1f ms  max %6.1f ms  (%d bytes of output)"
              % (name, min(times) * 1e3, statistics.median(times) * 1e3, max(times) * 1e3, size))

    print("varentash -list, %d servers x %d devices, %d runs:" % (args.servers, args.devices, args.runs))
    line("varentad", service_times, service_size)
    line("peer", peer_times, peer_size)
    print("small changes (0x3004, saved with fsync before the reply), per second:")
    print("  10 servers:           " + "  ".join("%d clients %7.0f" % (c, r) for c, r in small_rates.items()))
    print("  %d x %d devices: " % (args.servers, args.devices)
          + "  ".join("%d clients %7.0f" % (c, r) for c, r in big_rates.items()))
    print("varentad peak RSS at %d servers x %d devices: %.1f MiB" % (args.servers, args.devices, rss / 1024))


if __name__ == "__main__":
    main()
