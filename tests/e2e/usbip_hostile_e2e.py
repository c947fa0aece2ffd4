#!/usr/bin/env python3
"""Hostile or broken USB/IP servers against the real varentad and the real
varentash, with the vhci stand-in:

- a server that takes import requests and never answers them: while 24
  connects to it wait for their replies, a -list is answered at once (it
  never queues behind attaches), and each connect ends as an attach
  failure within its bound;
- a server that lists 1111:2222 and imports another device at that bus
  id, under a client policy that allows 1111:2222 alone: neither a connect
  nor auto-connect attaches anything, and the listing never shows the
  device connected.

    usbip_hostile_e2e.py --shell PATH --service PATH --test-server PATH
                         --standin PATH --sysfs DIR [-v]

Needs root and /dev/fuse, as usbip_e2e.py does; without them it prints
NOT RUN with the reason and exits 77. The run ends with "N passed, M
failed" and a non-zero status on a failure.
"""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from service_e2e import (ADDED, MODE_CHANGED, REMOVED, RULE_ADDED, SERVER_AUTO,  # noqa: E402
                         Failure, Runner, Service, own_group)
from usbip_e2e import (NOT_RUN, Standin, TestServer, eventually, read, standin_arguments,  # noqa: E402
                       wait_for, why_standin_cannot_run)

STALLED_COUNT = 24
STALLED = "".join("device 7-%d\nvid 0x1111\npid 0x%04x\nspeed 3\n" % (i, i)
                  for i in range(1, STALLED_COUNT + 1))
LISTED_AS_ALLOWED = "device 7-1\nvid 0x1111\npid 0x2222\nspeed 3\n"
ATTACH_FAILED = b"Can not bind usb device. Please try again.\n"
# Long enough for the service to have polled twice (--poll 1) and tried
# auto-connect after each.
QUIET_SECONDS = 3
# A -list served at once takes milliseconds; queued behind 24 connects of
# 3 s each on 8 workers it would take 9 s.
LIST_BOUND_SECONDS = 1.5


def device_ids(service, server_id):
    with open(os.path.join(service.state_dir, "config.json")) as f:
        return [d["id"] for d in json.load(f)["devices"] if d["serverId"] == server_id]


def reads_never_wait_behind_attaches(r, standin, test_server, service):
    S = service
    stalled = TestServer(test_server, standin.root, name="stalled", devices=STALLED,
                         faults=["import-stall"])
    try:
        r.expect(S, "stalled: add the server", ["-addserver", stalled.address.decode()], ADDED)
        wait_for("its devices remembered", lambda: len(device_ids(S, 1)) == STALLED_COUNT)
        connects = [subprocess.Popen([r.shell, "-connect", "1-%d" % ident], env=S.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    for ident in device_ids(S, 1)]
        # Each import is read and left unanswered; the server logs it.
        wait_for("the server asked for many imports",
                 lambda: read(stalled.log_path).count("left unanswered") >= 8, 20)
        start = time.monotonic()
        _, err, status = r.run_shell(S, ["-list"])
        took = time.monotonic() - start
        r.check("stalled: -list answered while the connects wait (%.2f s)" % took,
                status == 0 and took < LIST_BOUND_SECONDS, err)
        statuses = [c.wait(timeout=120) for c in connects]
        outputs = [c.stderr.read() for c in connects]
        for c in connects:
            c.stdout.close()
            c.stderr.close()
        r.check("stalled: every connect ended as an attach failure",
                all(st != 0 and ATTACH_FAILED in o for st, o in zip(statuses, outputs)),
                repr(list(zip(statuses, outputs))[:2]))
        r.check("stalled: no vhci port taken", not standin.in_use(), repr(standin.in_use()))
        r.expect(S, "stalled: remove the server", ["-remserver", "1"], REMOVED)
    finally:
        stalled.cleanup()


def another_device_is_imported(r, standin, test_server, service):
    S = service
    liar = TestServer(test_server, standin.root, name="liar", devices=LISTED_AS_ALLOWED,
                      faults=["import-other-device"])
    try:
        r.expect(S, "liar: allow 1111:2222", ["-addrule", "usbclient", "-vid", "1111", "-pid", "2222"],
                 RULE_ADDED)
        r.expect(S, "liar: allow list", ["-setpolicymode", "usbclient", "allow"], MODE_CHANGED)
        r.expect(S, "liar: add the server", ["-addserver", liar.address.decode()], ADDED)
        wait_for("its device remembered", lambda: len(device_ids(S, 2)) == 1)
        ident = device_ids(S, 2)[0]
        out, err, status = r.run_shell(S, ["-connect", "2-%d" % ident])
        r.check("liar: the connect is refused", status != 0, out + err)
        r.check("liar: the server was asked for the import",
                eventually(lambda: len(liar.imports()) == 1), repr(liar.imports()))
        r.check("liar: no vhci port taken", not standin.in_use(), repr(standin.in_use()))
        before = r.run_shell(S, ["-list"])[0]
        r.expect(S, "liar: auto-connect on", ["-autoconnecton", "2"], SERVER_AUTO)
        wait_for("auto-connect tried it", lambda: len(liar.imports()) >= 2, 20)
        time.sleep(QUIET_SECONDS)
        r.check("liar: auto-connect attached nothing", not standin.in_use(), repr(standin.in_use()))
        r.check("liar: nothing logged as auto-connected",
                not any(l.endswith(" auto-connected") for l in S.log().splitlines()), S.log())
        after = r.run_shell(S, ["-list"])[0]
        r.check("liar: the device not shown connected",
                after.count(b"Status: connected") == before.count(b"Status: connected"),
                after.decode(errors="replace"))
    finally:
        liar.cleanup()


def main():
    args = standin_arguments()
    why = why_standin_cannot_run()
    if why:
        print("NOT RUN: " + why)
        return NOT_RUN
    r = Runner(os.path.abspath(args.shell), args.v)
    r.shell = os.path.abspath(args.shell)
    standin = Standin(os.path.abspath(args.standin), os.path.abspath(args.sysfs))
    service = None
    try:
        why = standin.wait_mounted()
        if why:
            print("NOT RUN: " + why)
            return NOT_RUN
        group = "root" if os.getuid() == 0 else own_group()
        service = Service(os.path.abspath(args.service), standin.root, group,
                          ["--poll", "1", "--retry-base-ms", "100"])
        service.start()
        reads_never_wait_behind_attaches(r, standin, os.path.abspath(args.test_server), service)
        another_device_is_imported(r, standin, os.path.abspath(args.test_server), service)
    except Failure as e:
        r.record("hostile", str(e) + "\n")
        if service is not None:
            sys.stdout.write(service.log())
    finally:
        if service is not None:
            service.cleanup()
        standin.cleanup()
    print("%d passed, %d failed" % (r.passed, r.failed))
    return 1 if r.failed or not r.passed else 0


if __name__ == "__main__":
    sys.exit(main())
