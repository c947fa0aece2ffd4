#!/usr/bin/env python3
"""Times whole runs of `varentash -list` against the peer serving a large
configuration (SERVERS remote servers with DEVICES devices each), side by
side with the floor client (bench/floor_list), which makes the same three
requests over the same socket and writes as many bytes. The two run
alternately against the same peer, so both see the same machine load; what
it prints is the median of the per-pair ratios shell/floor, the medians of
the whole runs and the peak resident set size of each program.

    bench/time_list.py --shell build/native/varentash \
        --peer build/native/tests/varenta-peer \
        [--floor build/native/bench/floor_list] \
        [--servers 1000] [--devices 10] [--runs 30]

Without --floor only the shell is timed.
"""
import argparse
import os
import statistics
import subprocess
import sys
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


def run_once(argv, env, errors):
    """One whole run with its standard output read through a pipe, as a
    pager would. Returns (seconds, output)."""
    with open(errors, "w+b") as err:
        start = time.perf_counter()
        out = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=err)
        elapsed = time.perf_counter() - start
        if out.returncode != 0:
            err.seek(0)
            raise SystemExit("%s failed (%d): %r" % (argv[0], out.returncode, err.read()[:300]))
    return elapsed, out.stdout


def peak_rss(argv, env, work):
    """The program's peak resident set size in KiB, from GNU time: a child
    forked from this interpreter would inherit its high-water mark."""
    if not os.path.exists("/usr/bin/time"):
        return None
    report = os.path.join(work, "rss")
    with open(os.devnull, "wb") as null:
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + argv,
                                env=env, stdout=null, stderr=null).returncode
    if status != 0:
        return None
    with open(report) as f:
        return int(f.read().split()[-1])


def time_runs(shell, env, runs):
    """Times runs of `varentash -list` against whatever serves env's pipe;
    returns the times in seconds and the size of the last output."""
    times = []
    size = 0
    with tempfile.TemporaryDirectory() as scratch:
        errors = os.path.join(scratch, "stderr")
        for _ in range(runs):
            elapsed, out = run_once([shell, "-list"], env, errors)
            times.append(elapsed)
            size = len(out)
    return times, size


def start_peer(peer_binary, work, servers, devices):
    """The peer serving SERVERS x DEVICES from work; returns (process, env)."""
    path = os.path.join(work, "big.scenario")
    with open(path, "w") as f:
        f.write(scenario(servers, devices))
    env = dict(os.environ, VARENTA_PIPE_DIR=os.path.join(work, "pipe"))
    ready = os.path.join(work, "ready")
    peer = subprocess.Popen([peer_binary, "--scenario", path, "--log", os.devnull,
                             "--ready", ready], env=env)
    try:
        wait_ready(ready)
    except BaseException:
        peer.kill()
        peer.wait()
        raise
    return peer, env


def time_against_peer(shell, peer_binary, work, servers, devices, runs):
    """The peer serving SERVERS x DEVICES in work, and runs timed against it."""
    peer, env = start_peer(peer_binary, work, servers, devices)
    try:
        return time_runs(shell, env, runs)
    finally:
        peer.kill()
        peer.wait()


def wait_ready(path):
    for _ in range(400):
        if os.path.exists(path):
            return
        time.sleep(0.025)
    raise SystemExit("the peer did not become ready")


def summary(name, times, rss):
    return ("  %-9s min %6.1f ms  median %6.1f ms  max %6.1f ms  peak RSS %s"
            % (name, min(times) * 1e3, statistics.median(times) * 1e3, max(times) * 1e3,
               "%d KiB" % rss if rss is not None else "not measured (no /usr/bin/time)"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shell", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--floor")
    ap.add_argument("--servers", type=int, default=1000)
    ap.add_argument("--devices", type=int, default=10)
    ap.add_argument("--runs", type=int, default=30)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as work:
        errors = os.path.join(work, "stderr")
        peer, env = start_peer(args.peer, work, args.servers, args.devices)
        try:
            # A warm-up run of each: page cache, the peer's first replies,
            # and the byte count the floor is to match.
            _, listing = run_once([args.shell, "-list"], env, errors)
            floor_argv = [args.floor, "--bytes", str(len(listing))] if args.floor else None
            if floor_argv:
                _, floor_out = run_once(floor_argv, env, errors)
                if len(floor_out) != len(listing):
                    raise SystemExit("the floor wrote %d bytes, the shell %d"
                                     % (len(floor_out), len(listing)))
            shell_times, floor_times = [], []
            for _ in range(args.runs):
                elapsed, out = run_once([args.shell, "-list"], env, errors)
                if out != listing:
                    raise SystemExit("varentash -list printed something else on a later run")
                shell_times.append(elapsed)
                if floor_argv:
                    floor_times.append(run_once(floor_argv, env, errors)[0])
            shell_rss = peak_rss([args.shell, "-list"], env, work)
            floor_rss = peak_rss(floor_argv, env, work) if floor_argv else None
        finally:
            peer.kill()
            peer.wait()

    print("varentash -list, %d servers x %d devices, %d bytes of output, %d runs:"
          % (args.servers, args.devices, len(listing), args.runs))
    print(summary("varentash", shell_times, shell_rss))
    if floor_argv:
        print(summary("floor", floor_times, floor_rss))
        ratios = [s / f for s, f in zip(shell_times, floor_times)]
        print("  median ratio varentash/floor %.2f (ratio of the medians %.2f)"
              % (statistics.median(ratios),
                 statistics.median(shell_times) / statistics.median(floor_times)))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
