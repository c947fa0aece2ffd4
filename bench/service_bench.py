#!/usr/bin/env python3
"""Benchmarks of varentad as it ships, each beside a floor measured in the
same run (paired runs, alternating, the median of the per-pair ratios):

  1. one readiness request (0x1007): the service's CPU per request, against
     the floor server (bench/floor_server: one thread, the same handshake
     and peer check, stored reply bytes);
  2. one snapshot (0x1002) served, wall time from the client's side, at
     SERVERS x DEVICES and at 10,000 x 1, against the floor server serving
     the very bytes varentad sent;
  3. whole `varentash -list` runs on varentad and on the floor server (the
     same listing, byte for byte), and, for reference, on the test peer;
  4. changes per second (a server's callback flag, 0x3004, saved with its
     fsync before the reply) from 1 client against the save floor
     (bench/save_floor: write, fsync, rename, fsync the folder, a file of
     the state file's size), with 10 servers and at SERVERS x DEVICES; and
     with 8 and 32 clients, the changes that each save carries;
  5. ready after start (the first snapshot showing every device) against an
     empty start plus the store's load of the same state file;
  6. the service's peak resident memory at SERVERS x DEVICES, and after 64
     listings at once.

    bench/service_bench.py --shell build/native/varentash \
        --service build/native/varentad --peer build/native/tests/varenta-peer \
        [--bench-bin build/native/bench] [--servers 1000] [--devices 10] \
        [--runs 20] [--pairs 7] [--seconds 3]

The large configuration is written as the service's state file, and its
devices come from the stand-in backend (varentad --fake-backend), which
lists DEVICES devices for every server; nothing else differs from the
shipped service.
"""
import argparse
import ctypes
import json
import os
import select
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
from time_list import run_once, time_against_peer  # noqa: E402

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
    """varentad on its own pipe, state and stand-in backend in work; the
    state file is written first when a configuration is given."""

    def __init__(self, binary, work, devices, config=None):
        self.work = work
        self.env = dict(os.environ, VARENTA_PIPE_DIR=os.path.join(work, "pipe"),
                        VARENTA_REGISTRY_DIR=os.path.join(work, "registry"))
        self.state = os.path.join(work, "state")
        os.makedirs(self.state)
        if config is not None:
            with open(os.path.join(self.state, "config.json"), "w") as f:
                json.dump(config, f)
        fake = os.path.join(work, "fake")
        with open(fake, "w") as f:
            f.write("devices %d\n" % devices)
        self.log = open(os.path.join(work, "varentad.log"), "wb")
        self.socket = os.path.join(work, "pipe", PIPE_NAME)
        self.started = time.perf_counter()
        self.proc = subprocess.Popen(
            [binary, "--state-dir", self.state, "--sysfs", os.path.join(work, "no-sysfs"),
             "--group", "root" if os.getuid() == 0 else str(os.getgid()), "--fake-backend", fake],
            env=self.env, stdout=self.log, stderr=self.log)

    def wait_devices(self, count):
        """Seconds from the start to the first snapshot with COUNT devices."""
        for _ in range(20000):
            try:
                if snapshot_devices(self.socket) >= count:
                    return time.perf_counter() - self.started
            except (OSError, RuntimeError):
                pass
            time.sleep(0.002)
        raise SystemExit("varentad never showed %d devices" % count)

    def state_bytes(self):
        return os.path.getsize(os.path.join(self.state, "config.json"))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


class FloorServer:
    def __init__(self, binary, work, snapshot, save_bytes=None):
        self.env = dict(os.environ, VARENTA_PIPE_DIR=os.path.join(work, "pipe"))
        self.socket = os.path.join(work, "pipe", PIPE_NAME)
        os.makedirs(work)
        argv = [binary, "--pipe-dir", os.path.join(work, "pipe"), "--snapshot", snapshot,
                "--group", str(os.getgid())]
        if save_bytes is not None:
            os.makedirs(os.path.join(work, "save"))
            argv += ["--save-dir", os.path.join(work, "save"), "--save-bytes", str(save_bytes)]
        self.proc = subprocess.Popen(argv)
        for _ in range(400):
            if os.path.exists(self.socket):
                return
            time.sleep(0.01)
        raise SystemExit("the floor server did not start")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def process_cpu_ns(pid):
    """The CPU time of every thread of the process so far."""
    return time.clock_gettime_ns(((~pid) << 3) | 2)  # its process CPU clock


def context_switches(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def word(n):
    return struct.pack("<I", n)


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(word(3))
    if s.recv(4) != word(3):
        s.close()
        raise RuntimeError("handshake refused")
    s.sendall(word(os.getsid(0)) + word(os.getpid()))
    return s


def snapshot_devices(path):
    """The number of devices in a snapshot."""
    s = connect(path)
    try:
        s.sendall(word(0x1002))
        chunks = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        s.close()
    data = b"".join(chunks)
    at = 4
    for _ in range(struct.unpack_from("<I", data, 0)[0]):
        at += 12
        at += 4 + struct.unpack_from("<I", data, at)[0] + 18
    return struct.unpack_from("<I", data, at)[0]


def requests(timer, env, command, count, save=None, seconds=None, set_flags=None):
    """Wall times in seconds of COUNT requests, each on its connection (or
    of as many as SECONDS allow); SET_FLAGS makes them changes of that
    server's flags."""
    argv = [timer, "--count", str(count)]
    argv += ["--set-flags", str(set_flags)] if set_flags else ["--command", "0x%x" % command]
    if seconds:
        argv += ["--seconds", str(seconds)]
    if save:
        argv += ["--save", save]
    out = subprocess.run(argv, env=env, capture_output=True, check=True)
    return [int(t) * 1e-9 for t in out.stdout.split()]


def set_flags(path, server, flags):
    """One small change over its own connection: handshake, 0x3004, status."""
    s = connect(path)
    try:
        s.sendall(word(0x3004) + word(server) + word(0) + word(flags))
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


class SaveCounter:
    """Counts the renames onto config.json in a state folder: one a save."""
    IN_MOVED_TO = 0x80

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, folder.encode(), self.IN_MOVED_TO) < 0:
            raise SystemExit("inotify: %s" % os.strerror(ctypes.get_errno()))
        self.saves = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while True:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                if self.stopping:
                    return
                continue
            data = os.read(self.fd, 1 << 16)
            at = 0
            while at < len(data):
                _, _, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0")
                self.saves += name == b"config.json"
                at += 16 + length

    def stop(self):
        self.stopping = True
        self.thread.join()
        os.close(self.fd)
        return self.saves


def changes(path, clients, seconds, servers):
    """(changes per second, changes made) from CLIENTS clients at once, each
    its own process (as shells are), so that none waits for another's turn
    in this interpreter."""
    start = time.monotonic()
    stop_at = start + seconds
    children = []
    for n in range(clients):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            i, error = 0, ""
            while time.monotonic() < stop_at:
                try:
                    set_flags(path, 1 + (n % servers), (i & 1) << 1)
                except (OSError, RuntimeError) as e:
                    error = str(e)
                    break
                i += 1
            os.write(write_end, ("%d %s" % (i, error)).encode())
            os._exit(0)
        os.close(write_end)
        children.append((pid, read_end))
    total, errors = 0, []
    for pid, read_end in children:
        with os.fdopen(read_end, "rb") as f:
            count, _, error = f.read().decode().partition(" ")
        os.waitpid(pid, 0)
        total += int(count)
        if error:
            errors.append(error)
    elapsed = time.monotonic() - start
    if errors:
        raise SystemExit("changes failed: %s" % errors[0])
    return total / elapsed, total


def paired(pairs, measure, floor):
    """(median of measure/floor per pair, median measure, median floor)."""
    ms, fs = [], []
    for _ in range(pairs):
        ms.append(measure())
        fs.append(floor())
    return (statistics.median(m / f for m, f in zip(ms, fs)), statistics.median(ms),
            statistics.median(fs))


class Report:
    def __init__(self):
        self.goals = []

    def ratio(self, name, ratio, service, floor, unit, goal, at_most=True):
        met = ratio <= goal if at_most else ratio >= goal
        self.goals.append((name, ratio, goal, at_most, met))
        print("  %-44s %8.2fx  (varentad %s, floor %s)  goal %s %.2f: %s"
              % (name, ratio, unit(service), unit(floor), "<=" if at_most else ">=", goal,
                 "met" if met else "NOT met"))
        sys.stdout.flush()


def ms(seconds):
    return "%.3f ms" % (seconds * 1e3)


def per_second(rate):
    return "%.0f/s" % rate


def measure_start(args, work, total, config, pairs, n):
    """Ready after start at the large size against an empty start and the
    load; returns the last large service, still running."""
    loads = []
    big = None
    times = []
    for i in range(pairs):
        if big is not None:
            big.stop()
        big = Varentad(args.service, os.path.join(work, "big%d" % i), args.devices, config)
        big_time = big.wait_devices(total)
        empty = Varentad(args.service, os.path.join(work, "empty%d" % i), args.devices)
        try:
            empty_time = empty.wait_devices(0)
        finally:
            empty.stop()
        out = subprocess.run([os.path.join(args.bench_bin, "load_timer"), "--state-dir", big.state,
                              "--count", "3"], capture_output=True, check=True)
        load = statistics.median(int(t) * 1e-9 for t in out.stdout.split())
        loads.append(load)
        times.append((big_time, empty_time + load))
    n.ratio("ready after start / (empty start + load)",
            statistics.median(b / f for b, f in times), statistics.median(b for b, _ in times),
            statistics.median(f for _, f in times), ms, 2.0)
    print("    (the load alone: %s)" % ms(statistics.median(loads)))
    return big


def measure_served(args, work, name, service, n, pairs, label, listing_runs=0):
    """The readiness request's CPU, the snapshot's wall time and whole
    listings, each on varentad and on the floor server with its bytes."""
    timer = os.path.join(args.bench_bin, "request_timer")
    snapshot = os.path.join(work, name + ".snapshot")
    requests(timer, service.env, 0x1002, 1, save=snapshot)
    floor = FloorServer(os.path.join(args.bench_bin, "floor_server"), os.path.join(work, name + "-floor"),
                        snapshot)
    try:
        if listing_runs:
            # The readiness request does not grow with the state: measured once.
            batch = 200

            def cpu(proc, env):
                def run():
                    before = process_cpu_ns(proc.pid)
                    requests(timer, env, 0x1007, batch)
                    return (process_cpu_ns(proc.pid) - before) * 1e-9 / batch
                return run
            switches = context_switches(service.proc.pid)
            n.ratio("readiness request (0x1007), CPU", *paired(pairs, cpu(service.proc, service.env),
                                                             cpu(floor.proc, floor.env)), ms, 2.0)
            print("    (%.0f context switches per request in varentad)"
                  % ((context_switches(service.proc.pid) - switches) / (batch * pairs)))

        def wall(env):
            return lambda: statistics.median(requests(timer, env, 0x1002, 5))
        n.ratio("snapshot served (0x1002) at " + label + ", wall",
                *paired(pairs, wall(service.env), wall(floor.env)), ms, 3.0)

        if listing_runs:
            errors = os.path.join(work, "stderr")
            _, listing = run_once([args.shell, "-list"], service.env, errors)
            _, floor_listing = run_once([args.shell, "-list"], floor.env, errors)
            if listing != floor_listing:
                raise SystemExit("the listing differs on the floor server")

            def shell(env):
                def run():
                    elapsed, out = run_once([args.shell, "-list"], env, errors)
                    if out != listing:
                        raise SystemExit("varentash -list printed something else on a later run")
                    return elapsed
                return run
            n.ratio("whole varentash -list at " + label,
                    *paired(listing_runs, shell(service.env), shell(floor.env)), ms, 1.15)
            return len(listing)
    finally:
        floor.stop()
    return 0


def measure_changes(args, work, service, servers, label, n, pairs):
    size = service.state_bytes()
    floor_dir = os.path.join(work, "save-floor-" + label)
    os.makedirs(floor_dir)
    seconds = max(args.seconds / 3, 0.5)

    def floor():
        out = subprocess.run([os.path.join(args.bench_bin, "save_floor"), "--dir", floor_dir,
                              "--bytes", str(size), "--seconds", str(seconds)],
                             capture_output=True, check=True)
        return float(out.stdout)
    timer = os.path.join(args.bench_bin, "request_timer")

    def one_client(env):
        # From the C client, as the served requests are timed: a Python
        # client spends about as long on its own side of each change as the
        # handshake takes, which is not the service's.
        def run():
            times = requests(timer, env, 0, 1000000, seconds=seconds, set_flags=1)
            return len(times) / sum(times)
        return run
    n.ratio("changes/s, 1 client, %s (%d-byte file)" % (label, size),
            *paired(pairs, one_client(service.env), floor), per_second, 0.8, at_most=False)
    print("  for reference: changes/s, 1 client in Python: %.0f/s"
          % changes(service.socket, 1, seconds, servers)[0])
    # What this client gets from a server that does nothing but the same
    # handshake and the same save before its reply: the part of the gap that
    # the round trips and wake-ups of a change over the pipe make, which no
    # service can close. For reference, not a goal.
    snapshot = os.path.join(work, "empty-snapshot-" + label)
    with open(snapshot, "wb") as f:
        f.write(b"")
    for save_bytes, what in ((None, "pipe only"), (size, "pipe and the save")):
        ideal = FloorServer(os.path.join(args.bench_bin, "floor_server"),
                            os.path.join(work, "change-floor-%s-%s" % (label, save_bytes)),
                            snapshot, save_bytes)
        try:
            ratio, rate, floor_rate = paired(pairs, one_client(ideal.env), floor)
        finally:
            ideal.stop()
        print("  for reference: changes/s, 1 client, on the floor server (%s): %.0f/s, "
              "%.2fx the save floor's %.0f/s" % (what, rate, ratio, floor_rate))
    for clients in (8, 32):
        counter = SaveCounter(service.state)
        rate, made = changes(service.socket, clients, args.seconds, servers)
        saves = counter.stop()
        per_save = made / max(saves, 1)
        met = per_save >= 0.8 * clients
        n.goals.append(("changes per save, %d clients, %s" % (clients, label), per_save / clients,
                        0.8, False, met))
        print("  %-44s %8.2f    (%.0f changes/s, %d saves; %.2f N)  goal >= %.1f: %s"
              % ("changes per save, %d clients, %s" % (clients, label), per_save, rate, saves,
                 per_save / clients, 0.8 * clients, "met" if met else "NOT met"))


def listings_at_once(shell, env, count):
    procs = [subprocess.Popen([shell, "-list"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL) for _ in range(count)]
    for p in procs:
        p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shell", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--bench-bin", help="where floor_server, save_floor, request_timer and "
                    "load_timer are (default: bench/ beside the shell)")
    ap.add_argument("--servers", type=int, default=1000)
    ap.add_argument("--devices", type=int, default=10)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--pairs", type=int, default=7)
    ap.add_argument("--seconds", type=float, default=3)
    args = ap.parse_args()
    if not args.bench_bin:
        args.bench_bin = os.path.join(os.path.dirname(os.path.abspath(args.shell)), "bench")
    total = args.servers * args.devices
    size = "%d x %d" % (args.servers, args.devices)
    n = Report()

    with tempfile.TemporaryDirectory() as work:
        print("varentad against its floors, %s unless said:" % size)
        big = measure_start(args, work, total, state_file(args.servers, args.devices),
                            max(args.pairs // 2, 3), n)
        try:
            rss_start = peak_rss_kib(big.proc.pid)
            listing_bytes = measure_served(args, work, "big", big, n, args.pairs, size,
                                           listing_runs=args.runs)
            rss_listed = peak_rss_kib(big.proc.pid)
            listings_at_once(args.shell, big.env, 64)
            rss_64 = peak_rss_kib(big.proc.pid)
            measure_changes(args, work, big, args.servers, size, n, args.pairs)
        finally:
            big.stop()

        wide = Varentad(args.service, os.path.join(work, "wide"), 1, state_file(10000, 1))
        try:
            wide.wait_devices(10000)
            measure_served(args, work, "wide", wide, n, args.pairs, "10000 x 1")
        finally:
            wide.stop()

        small = Varentad(args.service, os.path.join(work, "small"), 2, state_file(10, 2))
        try:
            small.wait_devices(20)
            measure_changes(args, work, small, 10, "10 servers", n, args.pairs)
        finally:
            small.stop()

        peer_dir = os.path.join(work, "peer")
        os.makedirs(peer_dir)
        peer_times, _ = time_against_peer(args.shell, args.peer, peer_dir, args.servers,
                                          args.devices, args.runs)

    print("for reference: varentash -list on the test peer at %s, median %.1f ms "
          "(%d bytes of output on varentad)" % (size, statistics.median(peer_times) * 1e3,
                                                 listing_bytes))
    print("varentad peak RSS at %s: %.1f MiB after the start, %.1f MiB after a listing, "
          "%.1f MiB after 64 listings at once"
          % (size, rss_start / 1024, rss_listed / 1024, rss_64 / 1024))
    missed = [g[0] for g in n.goals if not g[4]]
    print("goals met: %d of %d%s" % (len(n.goals) - len(missed), len(n.goals),
                                    "; not met: " + ", ".join(missed) if missed else ""))


if __name__ == "__main__":
    main()
