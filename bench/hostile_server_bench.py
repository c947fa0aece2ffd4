#!/usr/bin/env python3
"""What a broken or hostile USB/IP server costs the real varentad:

  churn     a server whose every list names 4095 devices never listed
            before, polled every second for SECONDS: the service's RSS, its
            state file (bytes, devices) and a -list at the end.
  starving  a server whose imports are never answered, with 8 auto-connect
            devices, beside a good server with one: the time from a dropped
            port of the good server's device to its re-attach, each round.

    hostile_server_bench.py --shell PATH --service PATH --test-server PATH
                            --standin PATH --sysfs DIR [--seconds N] [--rounds N]

As root, with /dev/fuse (the vhci stand-in). Figures only: nothing here
passes or fails; run it with an older varentad for the figures before.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from service_e2e import Service  # noqa: E402
from usbip_e2e import Standin, TestServer, why_standin_cannot_run, wait_for  # noqa: E402


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def shell(args, service, *argv):
    start = time.monotonic()
    r = subprocess.run([args.shell] + list(argv), env=service.env, capture_output=True, timeout=120)
    return time.monotonic() - start, r


def churn(args, standin):
    server = TestServer(args.test_server, standin.root, name="churn", devices=None)
    server.proc.terminate()
    server.proc.wait()
    server.options += ["--churn", "4095"]  # with its one default device: the 4096 a list may hold
    server.start_again()
    service = Service(args.service, standin.root, "root", ["--poll", "1"])
    try:
        service.start()
        _, r = shell(args, service, "-addserver", "127.0.0.1:%d" % server.port)
        samples = []
        start = time.monotonic()
        while time.monotonic() - start < args.seconds:
            time.sleep(5)
            path = os.path.join(service.state_dir, "config.json")
            size = os.path.getsize(path) if os.path.exists(path) else 0
            samples.append((round(time.monotonic() - start), rss_kb(service.proc.pid), size))
        took, r = shell(args, service, "-list")
        with open(os.path.join(service.state_dir, "config.json")) as f:
            devices = len(json.load(f).get("devices", []))
        print("churn: %d s of a server listing 4095 new devices every poll (poll 1 s)" % args.seconds)
        for t, rss, size in samples:
            print("  at %3d s: RSS %7d kB, state file %9d bytes" % (t, rss, size))
        print("  at the end: %d devices in the state file, -list took %.2f s (status %d, %d bytes)"
              % (devices, took, r.returncode, len(r.stdout)))
    finally:
        service.cleanup()
        server.cleanup()


GOOD = "device 1-1\nvid 0x1d6b\npid 0x0002\nspeed 3\n"
STALLED = "".join("device 2-%d\nvid 0x1111\npid 0x%04x\nspeed 3\n" % (i, i) for i in range(1, 9))


def starving(args, standin):
    stalled = TestServer(args.test_server, standin.root, name="stalled", devices=STALLED,
                         faults=["import-stall"])
    good = TestServer(args.test_server, standin.root, name="good", devices=GOOD)
    service = Service(args.service, standin.root, "root", ["--poll", "1", "--retry-base-ms", "100"])
    try:
        service.start()
        for ident, server in ((1, stalled), (2, good)):
            shell(args, service, "-addserver", "127.0.0.1:%d" % server.port)
            shell(args, service, "-autoconnecton", str(ident))

        def attached():
            return "varentad: attached 1-1 of 127.0.0.1:%d" % good.port

        wait_for("the good server's device attached", lambda: attached() in service.log(), 400)
        print("starving: re-attach of the good server's device after a dropped port, beside a"
              " server whose 8 imports are never answered")
        delays = []
        for i in range(args.rounds):
            before = service.log().count(attached())
            port = next(l.split()[1] for l in standin.file("status").splitlines()[1:]
                        if l.split()[2] != "004")
            start = time.monotonic()
            standin.write("standin/drop", str(int(port)))
            wait_for("the device attached again",
                     lambda: service.log().count(attached()) > before, 300)
            delays.append(time.monotonic() - start)
            print("  round %d: %.2f s" % (i + 1, delays[-1]))
        delays.sort()
        print("  median %.2f s, worst %.2f s" % (delays[len(delays) // 2], delays[-1]))
    finally:
        service.cleanup()
        stalled.cleanup()
        good.cleanup()


def main():
    parser = argparse.ArgumentParser()
    for name in ("--shell", "--service", "--test-server", "--standin", "--sysfs"):
        parser.add_argument(name, required=True)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", choices=("churn", "starving"))
    args = parser.parse_args()
    for name in ("shell", "service", "test_server", "standin", "sysfs"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    why = why_standin_cannot_run()
    if why:
        print("NOT RUN: " + why)
        return 77
    standin = Standin(args.standin, args.sysfs)
    try:
        why = standin.wait_mounted()
        if why:
            print("NOT RUN: " + why)
            return 77
        if args.only in (None, "churn"):
            churn(args, standin)
        if args.only in (None, "starving"):
            starving(args, standin)
    finally:
        standin.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
