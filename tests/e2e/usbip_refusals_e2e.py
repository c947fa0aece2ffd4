#!/usr/bin/env python3
"""Connects to remote devices that are refused, end to end: the real
varentash against the real varentad, two USB/IP test servers (one that
serves, one that refuses every import as busy), a second client that holds
a device of the first, and the vhci stand-in.

    usbip_refusals_e2e.py --shell PATH --service PATH --test-server PATH
                          --standin PATH --sysfs DIR [-v]

Each refusal is checked by the shell's exact standard output, standard
error and exit status, by what the test servers were asked (a connect that
the service refuses itself sends no import), and by a normal request after
it that must still go through.

Needs root and /dev/fuse, as usbip_e2e.py does; without them it prints
NOT RUN with the reason and exits 77. The run ends with "N passed, M
failed" and a non-zero status on a failure.
"""

import os
import socket
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from service_e2e import (ADDED, KEYBOARD, Failure, Runner, Service, diff, listing,  # noqa: E402
                         own_group, stick, MODE_CHANGED, RULE_ADDED, RULE_REMOVED,
                         policy_listing)
from texts import error  # noqa: E402
from usbip_e2e import (CONNECTED, DISCONNECTED, EHCI, NOT_RUN, XHCI, Standin, TestServer,  # noqa: E402
                       device, eventually, read, standin_arguments, wait_for,
                       why_standin_cannot_run)

OPEN_DEVICES = """\
device 1-1
vid 0x1d6b
pid 0x0002
class 0x09 0x00 0x01
speed 3
manufacturer Linux
product EHCI Host Controller
interface 0x09 0x00 0x00
device 2-1
vid 0x1d6b
pid 0x0003
class 0x09 0x00 0x03
speed 6
manufacturer Linux
product xHCI Host Controller
interface 0x09 0x00 0x00
"""

BUSY_DEVICES = """\
device 3-1
vid 0x0781
pid 0x5583
class 0x00 0x00 0x00
speed 3
interface 0x08 0x06 0x50
"""

STICK = b"SanDisk Corp. Ultra Fit"

DENIED_BY_POLICY = error(17, b"Connecting denied by Device Policy\n")
NOT_AVAILABLE = error(17, b"Device is not currently available for connection.\n")
SERVER_NOT_FOUND = error(17, b"Selected server is not found. Please try again.\n")
TARGET_NOT_FOUND = error(3)

AVAILABLE = b"available for connection"


class ImportHolder:
    """Another client of the server that has imported a device and holds
    its connection, as a second machine using it would."""

    def __init__(self, port, busid):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.sendall(struct.pack(">HHI", 0x0111, 0x8003, 0) + busid.ljust(32, b"\0"))
        reply = b""
        while len(reply) < 8 + 312:
            chunk = self.sock.recv(8 + 312 - len(reply))
            if not chunk:
                break
            reply += chunk
        version, code, status = struct.unpack(">HHI", reply[:8]) if len(reply) >= 8 else (0, 0, -1)
        if (version, code, status) != (0x0111, 0x0003, 0) or len(reply) != 8 + 312:
            raise Failure("the second client's import of %r failed: %r" % (busid, reply[:8]))

    def release(self):
        self.sock.close()


def server_block(ident, address, status, devices):
    return (b"   %d: USB server at %s\n      Mode: manual-connect   Status: %s\n" % (ident, address, status)
            + devices + b"\n")


class Setup:
    """The service with the serving test server as server 1 (devices 3 and
    4) and the refusing one as server 2 (device 5)."""

    def __init__(self, r, service, standin, open_server, busy_server):
        self.r, self.S, self.standin = r, service, standin
        self.open, self.busy = open_server, busy_server

    def listing(self, ehci=AVAILABLE, xhci=AVAILABLE, stick_status=AVAILABLE, xhci_shown=True):
        open_devices = device(3, EHCI, (b"1d6b", b"0002"), b"1-1", ehci, not xhci_shown)
        if xhci_shown:
            open_devices += device(4, XHCI, (b"1d6b", b"0003"), b"2-1", xhci, True)
        return listing(KEYBOARD + stick(), server_block(1, self.open.address, b"connected", open_devices)
                       + server_block(2, self.busy.address, b"connected",
                                      device(5, STICK, (b"0781", b"5583"), b"3-1", stick_status, True)))

    def listed(self, *needles):
        out = self.r.run_shell(self.S, ["-list"])[0]
        return all(n in out for n in needles)

    def settle(self):
        """After a disconnect: the server lists the device again once it has
        seen the import's connection end, which may be a poll later."""
        wait_for("every device listed available", lambda: self.r.run_shell(self.S, ["-list"])[0]
                 == self.listing())

    def expect_untouched(self, name):
        """The normal request after a refusal: the listing as it was, no
        vhci port taken."""
        self.r.expect(self.S, name + ": the listing after it", ["-list"], self.listing())
        self.r.check(name + ": no vhci port taken", not self.standin.in_use(), repr(self.standin.in_use()))


def add_servers(s):
    r, S = s.r, s.S
    r.expect(S, "add the serving test server", ["-addserver", s.open.address.decode()],
ADDED)
    wait_for("the serving server's devices in -list", lambda: s.listed(b"2-1"))
    r.expect(S, "add the refusing test server", ["-addserver", s.busy.address.decode()],
ADDED)
    wait_for("the refusing server's device in -list", lambda: s.listed(b"3-1"))
    r.expect(S, "both servers listed", ["-list"], s.listing())


# Client policy cases: (name, mode, rules, the connect command, connects?).
# Device 3 is 1d6b:0002 on 1-1, class 09/00/01; device 4 is 1d6b:0003 on
# 2-1, class 09/00/03; the class triple is the one the server lists.
POLICY_CASES = [
    ("deny, a rule on its vid and pid", "deny", [["-vid", "1d6b", "-pid", "0002"]],
     ["-connect", "1-3"], False),
    ("deny, a rule on its class alone", "deny", [["-class", "9"]], ["-connect", "1-4"], False),
    ("deny, a rule on its USB port, named by vid and pid", "deny", [["-usbport", "2-1"]],
     ["-connect", "-server", "OPEN", "-vid", "1d6b", "-pid", "0003"], False),
    ("deny, its rule second of two", "deny", [["-vid", "dead", "-pid", "beef"], ["-usbport", "1-1"]],
     ["-connect", "1-3"], False),
    ("deny, a rule on another device only", "deny", [["-vid", "1d6b", "-pid", "0003"]],
     ["-connect", "1-3"], True),
    ("deny, no rules", "deny", [], ["-connect", "1-3"], True),
    ("allow, no rules", "allow", [], ["-connect", "1-3"], False),
    ("allow, a rule on another device only", "allow", [["-vid", "1d6b", "-pid", "0003"]],
     ["-connect", "1-3"], False),
    ("allow, class and subclass match, protocol not", "allow",
     [["-class", "9", "-subclass", "0", "-protocol", "1"]], ["-connect", "1-4"], False),
    ("allow, a rule on its vid and pid", "allow", [["-vid", "1d6b", "-pid", "0002"]],
     ["-connect", "1-3"], True),
    ("allow, a rule on its class, subclass and protocol", "allow",
     [["-class", "9", "-subclass", "0", "-protocol", "3"]], ["-connect", "1-4"], True),
    ("allow, a rule on its USB port, named by vid and pid", "allow", [["-usbport", "1-1"]],
     ["-connect", "-server", "OPEN", "-vid", "1d6b", "-pid", "0002"], True),
]


def policy_cases(s):
    r, S = s.r, s.S
    for name, mode, rules, command, connects in POLICY_CASES:
        name = "policy: " + name
        command = [s.open.address.decode() if w == "OPEN" else w for w in command]
        r.expect(S, name + ": mode", ["-setpolicymode", "usbclient", mode], MODE_CHANGED)
        for rule in rules:
            r.expect(S, name + ": rule " + " ".join(rule), ["-addrule", "usbclient"] + rule, RULE_ADDED)
        before = len(s.open.imports())
        if connects:
            r.expect(S, name + ": connects", command, CONNECTED)
            r.check(name + ": one import asked for",
                    eventually(lambda: len(s.open.imports()) == before + 1),
                    repr(s.open.imports()[before:]))
            r.check(name + ": one vhci port taken", len(s.standin.in_use()) == 1, repr(s.standin.in_use()))
            ident = "1-3" if "0002" in command or "1-3" in command else "1-4"
            r.expect(S, name + ": disconnect", ["-disconnect", ident], DISCONNECTED)
            s.settle()
        else:
            r.expect(S, name + ": refused", command, stderr=DENIED_BY_POLICY, status=5)
            r.check(name + ": the server was asked for no import", len(s.open.imports()) == before,
                    repr(s.open.imports()[before:]))
        s.expect_untouched(name)
        for rule in rules:
            r.expect(S, name + ": remove rule " + " ".join(rule), ["-remrule", "usbclient"] + rule,
                     RULE_REMOVED)
    r.expect(S, "policy: no rules left", ["-list", "devicepolicy"], policy_listing(b"allow", b""))
    # Deny with no rules lets everything through, so the cases below are
    # not policy cases.
    r.expect(S, "policy: back to deny", ["-setpolicymode", "usbclient", "deny"], MODE_CHANGED)


def policy_listing_shown(s):
    """The rule the first case adds, as the shell lists it, so the cases
    are known to set what they say."""
    r, S = s.r, s.S
    r.expect(S, "policy listing: a rule", ["-addrule", "usbclient", "-vid", "1d6b", "-pid", "0002"],
             RULE_ADDED)
    r.expect(S, "policy listing: deny", ["-setpolicymode", "usbclient", "deny"], MODE_CHANGED)
    r.expect(S, "policy listing: shown", ["-list", "devicepolicy"], policy_listing(
        b"deny", b"   0: VendorID: 1D6B ProductID: 0002\n      Vid: 1d6b      Pid: 0002\t\n\n"))
    r.expect(S, "policy listing: removed", ["-remrule", "usbclient", "-vid", "1d6b", "-pid", "0002"],
             RULE_REMOVED)


# Targets that name nothing the service knows: (name, command, stderr,
# status). Ids go to the service, which refuses them with code 2; names and
# attributes are resolved by the shell, which finds nothing.
NOT_FOUND_CASES = [
    ("an unknown device id", ["-connect", "1-99"], SERVER_NOT_FOUND, 5),
    ("an unknown server id", ["-connect", "9-3"], SERVER_NOT_FOUND, 5),
    ("a device id of another server", ["-connect", "2-3"], SERVER_NOT_FOUND, 5),
    ("an unknown server address", ["-connect", "-server", "127.0.0.1:1", "-vid", "1d6b", "-pid", "0002"],
     TARGET_NOT_FOUND, 3),
    ("a known server's port with another address",
     ["-connect", "-server", "127.0.0.2:OPENPORT", "-vid", "1d6b", "-pid", "0002"], TARGET_NOT_FOUND, 3),
    ("no device with that vid and pid", ["-connect", "-server", "OPEN", "-vid", "dead", "-pid", "beef"],
     TARGET_NOT_FOUND, 3),
    ("no device on that USB port", ["-connect", "-server", "OPEN", "-usbport", "7-7"], TARGET_NOT_FOUND, 3),
    ("the device is on the other server", ["-connect", "-server", "BUSY", "-usbport", "1-1"],
     TARGET_NOT_FOUND, 3),
    ("no device of that name", ["-connect", "-server", "OPEN", "-devname", "No Such Device"],
     TARGET_NOT_FOUND, 3),
]


def not_found_cases(s):
    r, S = s.r, s.S
    for name, command, stderr, status in NOT_FOUND_CASES:
        name = "not found: " + name
        command = [w.replace("OPENPORT", str(s.open.port)).replace("OPEN", s.open.address.decode())
                   .replace("BUSY", s.busy.address.decode()) for w in command]
        before = len(s.open.imports()), len(s.busy.imports())
        r.expect(S, name, command, stderr=stderr, status=status)
        r.check(name + ": no import asked for", (len(s.open.imports()), len(s.busy.imports())) == before)
        s.expect_untouched(name)


def busy_cases(s):
    """The refusing server answers the import with "device busy": the
    reply's code 4319 reaches the shell, and the device is shown not
    available until the server lists it anew."""
    r, S = s.r, s.S
    before = s.busy.connections()
    r.expect(S, "busy: connect refused by the server", ["-connect", "2-5"], stderr=NOT_AVAILABLE, status=5)
    imports = s.busy.imports()
    r.check("busy: the server was asked once and answered busy", len(imports) == 1
            and imports[0].startswith("usbip-test-server: import 3-1 from 127.0.0.1:")
            and imports[0].endswith(": device busy"), repr(imports))
    r.check("busy: no vhci port taken", not s.standin.in_use(), repr(s.standin.in_use()))
    out = r.run_shell(S, ["-list"])[0]
    marked, relisted = s.listing(stick_status=b"not available"), s.listing()
    if s.busy.connections() == before + 1:
        # No poll since the import: the refusal is all the service knows.
        r.check("busy: shown not available", out == marked, diff("stdout", marked, out))
    else:
        r.check("busy: shown not available, or available after a poll listed it again",
                out in (marked, relisted), diff("stdout", marked, out))
    r.expect(S, "busy: connect again", ["-connect", "2-5"], stderr=NOT_AVAILABLE, status=5)
    r.expect(S, "busy: connect by vid and pid",
             ["-connect", "-server", s.busy.address.decode(), "-vid", "0781", "-pid", "5583"],
             stderr=NOT_AVAILABLE, status=5)
    r.check("busy: still no vhci port taken", not s.standin.in_use(), repr(s.standin.in_use()))
    # The server lists it in its next poll: the refusal no longer holds.
    wait_for("the busy device listed available again", lambda: r.run_shell(S, ["-list"])[0] == relisted)
    r.expect(S, "busy: available again once the server lists it anew", ["-list"], relisted)
    # A normal request after it: the other server's device connects.
    r.expect(S, "busy: a device of the other server connects", ["-connect", "1-3"], CONNECTED)
    r.expect(S, "busy: listing with it connected", ["-list"], s.listing(ehci=b"connected"))
    r.expect(S, "busy: and disconnects", ["-disconnect", "1-3"], DISCONNECTED)
    s.settle()


def held_elsewhere(s):
    """A device that another client imported between two polls: the server
    refuses it as busy (or, after the next poll, no longer lists it); the
    shell says the same either way. Once released it connects."""
    r, S = s.r, s.S
    holder = ImportHolder(s.open.port, b"2-1")
    try:
        r.expect(S, "held elsewhere: connect refused", ["-connect", "1-4"], stderr=NOT_AVAILABLE, status=5)
        r.check("held elsewhere: no vhci port taken", not s.standin.in_use(), repr(s.standin.in_use()))
        # The server leaves it out of its list while it is in use.
        wait_for("the held device gone from -list", lambda: not s.listed(b"2-1"))
        r.expect(S, "held elsewhere: left out while in use", ["-list"], s.listing(xhci_shown=False))
        r.expect(S, "held elsewhere: connect while left out", ["-connect", "1-4"],
                 stderr=NOT_AVAILABLE, status=5)
    finally:
        holder.release()
    wait_for("the released device back in -list", lambda: s.listed(b"2-1"))
    r.expect(S, "held elsewhere: available again", ["-list"], s.listing())
    r.expect(S, "held elsewhere: connects once released", ["-connect", "1-4"], CONNECTED)
    r.expect(S, "held elsewhere: disconnect", ["-disconnect", "1-4"], DISCONNECTED)
    s.settle()

    # Let go again before the service's next poll: the server keeps listing
    # it, and that listing ends the refusal, so it connects.
    holder = ImportHolder(s.open.port, b"2-1")
    try:
        r.expect(S, "held briefly: connect refused", ["-connect", "1-4"], stderr=NOT_AVAILABLE, status=5)
    finally:
        holder.release()
    wait_for("the briefly held device available again", lambda: r.run_shell(S, ["-list"])[0] == s.listing())
    r.expect(S, "held briefly: available again", ["-list"], s.listing())
    r.expect(S, "held briefly: connects", ["-connect", "1-4"], CONNECTED)
    r.expect(S, "held briefly: disconnect", ["-disconnect", "1-4"], DISCONNECTED)


def run(r, standin, open_server, busy_server, service):
    s = Setup(r, service, standin, open_server, busy_server)
    add_servers(s)
    policy_listing_shown(s)
    policy_cases(s)
    not_found_cases(s)
    busy_cases(s)
    held_elsewhere(s)


def main():
    args = standin_arguments()
    why = why_standin_cannot_run()
    if why:
        print("NOT RUN: " + why)
        return NOT_RUN
    r = Runner(os.path.abspath(args.shell), args.v)
    standin = Standin(os.path.abspath(args.standin), os.path.abspath(args.sysfs))
    servers = []
    service = None
    try:
        why = standin.wait_mounted()
        if why:
            print("NOT RUN: " + why)
            return NOT_RUN
        binary = os.path.abspath(args.test_server)
        servers.append(TestServer(binary, standin.root, "open", OPEN_DEVICES))
        servers.append(TestServer(binary, standin.root, "busy", BUSY_DEVICES, faults=["import-busy"]))
        group = "root" if os.getuid() == 0 else own_group()
        service = Service(os.path.abspath(args.service), standin.root, group, ["--poll", "1"])
        service.start()
        run(r, standin, servers[0], servers[1], service)
    except Failure as e:
        r.record("refusals", str(e) + "\n")
        if service is not None:
            sys.stdout.write(service.log())
    finally:
        if service is not None:
            service.cleanup()
        for server in servers:
            server.cleanup()
        standin.cleanup()
    print("%d passed, %d failed" % (r.passed, r.failed))
    return 1 if r.failed or not r.passed else 0


if __name__ == "__main__":
    sys.exit(main())
