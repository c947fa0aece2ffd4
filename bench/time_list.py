#!/usr/bin/env python3
"""Times whole runs of `varentash -list` against the peer serving a large
configuration: SERVERS remote servers with DEVICES devices each.

    bench/time_list.py --shell build/native/varentash \
        --peer build/native/tests/varenta-peer [--servers 1000] [--devices 10] [--runs 20]
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time


def scenario(servers, devices):
    lines = ['server 0 0 0 "localhost" 127.0.0.1 0 0 0 0']
    for s in range(1, servers + 1):
        ip = "10.%d.%d.%d" % (s >> 16 & 255, s >> 8 & 255, s & 255)
        lines.append('server %d %d 0 "usb-server-%04d.example.net" %s 32032 0 %d 0'
                     % (s, s % 6, s, ip, s & 3))
    for s in range(1, servers + 1):
        for d in range(1, devices + 1):
            lines.append(
                'device %d %d %d %d 10.0.0.%d 0 0 0 0 0 0x%04x 0x%04x 0 0x%02x 1 2 '
                '"Device %d of server %d" "" "%d-%d" "SN%08d" "%d-%d"'
                % (s * 100 + d, s, d % 10, d & 0x13, d, 0x400 + d, 0x1000 + s % 4096,
                   (3, 8, 0xE0, 7)[d % 4], d, s, s % 8, d, s * 100 + d, s % 8, d))
    return "\n".join(lines) + "\n"


def time_runs(shell, env, runs):
    """Times runs of `varentash -list` against whatever serves env's pipe;
    returns the times in seconds and the size of the last output."""
    times = []
    size = 0
    for _ in range(runs):
        start = time.perf_counter()
        out = subprocess.run([shell, "-list"], env=env, capture_output=True)
        times.append(time.perf_counter() - start)
        if out.returncode != 0:
            raise SystemExit("varentash -list failed: %r" % out.stderr[:200])
        size = len(out.stdout)
    return times, size


def time_against_peer(shell, peer_binary, work, servers, devices, runs):
    """The peer serving SERVERS x DEVICES in work, and runs timed against it."""
    path = os.path.join(work, "big.scenario")
    with open(path, "w") as f:
        f.write(scenario(servers, devices))
    env = dict(os.environ, VARENTA_PIPE_DIR=os.path.join(work, "pipe"))
    ready = os.path.join(work, "ready")
    peer = subprocess.Popen([peer_binary, "--scenario", path, "--log", os.devnull,
                             "--ready", ready], env=env)
    try:
        for _ in range(400):
            if os.path.exists(ready):
                break
            time.sleep(0.025)
        return time_runs(shell, env, runs)
    finally:
        peer.kill()
        peer.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shell", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--servers", type=int, default=1000)
    ap.add_argument("--devices", type=int, default=10)
    ap.add_argument("--runs", type=int, default=20)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as work:
        times, size = time_against_peer(args.shell, args.peer, work, args.servers, args.devices,
                                        args.runs)
    print("varentash -list, %d servers x %d devices, %d bytes of output, %d runs:"
          % (args.servers, args.devices, size, args.runs))
    print("  min %.1f ms  median %.1f ms  max %.1f ms"
          % (min(times) * 1e3, statistics.median(times) * 1e3, max(times) * 1e3))


if __name__ == "__main__":
    main()
