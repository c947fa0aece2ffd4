#!/usr/bin/env python3
"""The whole path of a remote device: the real varentash against the real
varentad, which polls and imports from the USB/IP test server and attaches
through the vhci stand-in (a FUSE file system where vhci_hcd would be).
The stand-in reads each attached device's descriptors over the imported
connection, so a connect is shown to reach the device.

    usbip_e2e.py --shell PATH --service PATH --test-server PATH
                 --standin PATH --sysfs DIR [-v]

Then auto-connect on the same path: a device and a whole server switched
to auto-connect become connected without a connect, an excluded device
and one the policy refuses stay available, and auto-connected devices come
back after a dropped port, after the server was stopped and started again,
and are not attached twice after a restart of the service; a disconnect by
hand is not undone until auto-connect is switched on again.

Needs root (the stand-in takes sockets over with pidfd_getfd) and
/dev/fuse; without them it prints NOT RUN with the reason and exits 77.
The run ends with "N passed, M failed" and a non-zero status on a failure.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from service_e2e import (ADDED, DEVICE_AUTO, DEVICE_MANUAL, EXCLUDED, INCLUDED,  # noqa: E402
                         KEYBOARD, MODE_CHANGED, RULE_ADDED, SERVER_AUTO, SERVER_MANUAL,
                         Failure, Runner, Service, listing, own_group, stick)
from texts import error, success  # noqa: E402

NOT_RUN = 77
# The first auto-connect retry delay of the service under test, in ms: the
# shipped second would make every drop wait that long.
RETRY_BASE_MS = 100
# Long enough for the service to have polled the server twice (--poll 1):
# what has not changed by then is not about to.
QUIET_SECONDS = 2.5
CONNECTED = success(b"USB device connected\n")
DISCONNECTED = success(b"USB device disconnected\n")

DEVICES = """\
device 1-1
vid 0x1d6b
pid 0x0002
class 0x09 0x00 0x01
speed 3
manufacturer Linux
product EHCI Host Controller
serial 0000:00:1a.0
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


def wait_for(what, cond, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


def eventually(cond, seconds=5):
    """Whether cond holds within seconds. The test server logs a request
    after it has answered it, so the client can be done before the line
    is written."""
    deadline = time.monotonic() + seconds
    while not cond():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class Standin:
    """The vhci stand-in mounted under a sysfs root that also shows the
    demo tree's local devices."""

    def __init__(self, script, demo):
        self.root = tempfile.mkdtemp(prefix="varenta-usbip-e2e-")
        os.chmod(self.root, 0o755)
        os.symlink(os.path.join(demo, "bus"), os.path.join(self.root, "bus"))
        self.dir = os.path.join(self.root, "devices/platform/vhci_hcd.0")
        os.makedirs(self.dir)
        self.log = open(os.path.join(self.root, "standin.log"), "wb")
        self.proc = subprocess.Popen(["/usr/bin/python3", script, "--sysfs", self.root],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

    def wait_mounted(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(os.path.join(self.dir, "nports")):
                return ""
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return "the FUSE stand-in did not mount: " + read(self.log.name)

    def file(self, name):
        return read(os.path.join(self.dir, name))

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def in_use(self):
        """The status lines of ports in use, once the stand-in (as the driver)
        has stopped showing a just attached port as not assigned (005)."""
        deadline = time.monotonic() + 5
        while True:
            lines = [l for l in self.file("status").splitlines()[1:] if l.split()[2] != "004"]
            if all(l.split()[2] != "005" for l in lines) or time.monotonic() > deadline:
                return lines
            time.sleep(0.05)

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        subprocess.run(["fusermount3", "-u", "-z", self.dir], capture_output=True)
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


class TestServer:
    """A usbip-test-server on a free port with a device file of its own
    (None: the server's one default device) and faults; its log says what
    it was asked. Started servers are waited for unless `wait` is false,
    so that many can start side by side before wait_ready()."""

    def __init__(self, binary, work, name="server", devices=DEVICES, faults=(), wait=True):
        self.binary, self.name = binary, name
        self.ready = os.path.join(work, name + ".ready")
        self.log_path = os.path.join(work, name + ".log")
        self.options = []
        if devices is not None:
            path = os.path.join(work, name + ".devices")
            with open(path, "w") as f:
                f.write(devices)
            self.options += ["--devices", path]
        for fault in faults:
            self.options += ["--fault", fault]
        self.port = self.address = None
        self._start(0)
        if wait:
            self.wait_ready()

    def _start(self, port):
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(
                [self.binary, "--port", str(port), "--ready", self.ready] + self.options,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)

    def wait_ready(self):
        wait_for("the test server " + self.name,
                 lambda: read(self.ready).strip() != "" or self.proc.poll() is not None)
        if self.proc.poll() is not None:
            raise Failure("the test server %s ended: %s" % (self.name, read(self.log_path)))
        self.port = int(read(self.ready))
        self.address = b"127.0.0.1:%d" % self.port
        return self

    def connections(self):
        """How many connections the server has taken (it logs each before
        it reads a byte)."""
        return read(self.log_path).count(": connection from ")

    def imports(self):
        """The server's log lines of import requests and their answers."""
        return [l for l in read(self.log_path).splitlines()
                if l.startswith("usbip-test-server: import ") and not l.endswith("connection ended")]

    def drop_imports(self):
        self.proc.send_signal(signal.SIGUSR1)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def start_again(self):
        """On the same port, so that the service finds it where it was."""
        os.unlink(self.ready)
        self._start(self.port)
        self.wait_ready()

    def cleanup(self):
        self.stop()


MANUAL = b"manual-connect"
AUTO = b"auto-connect  "


def remote(address, status, devices, mode=MANUAL):
    return (b"   1: USB server at %s\n      Mode: %s   Status: %s\n" % (address, mode, status)
            + devices + b"\n")


def device(ident, name, vid_pid, busid, status, last, mode=MANUAL):
    lead, pad = (b"   `-", b"     ") if last else (b"   |-", b"   | ")
    return (b"   |\n" + lead + b"   %d: %s\n" % (ident, name)
            + pad + b"      Vid: %s   Pid: %s   Port: %s\n" % (vid_pid[0], vid_pid[1], busid)
            + pad + b"      Mode: %s   Status: %s\n" % (mode, status))


EHCI = b"Linux Foundation 2.0 root hub"
XHCI = b"Linux Foundation 3.0 root hub"


AVAILABLE_1_1 = (b"Port: 1-1\n   |       Mode: manual-connect   Status: available for connection\n")


def run(r, standin, server, service):
    S = service
    address = b"127.0.0.1:%d" % server.port

    def shows(status1, status2):
        return listing(KEYBOARD + stick(), remote(address, b"connected",
            device(3, EHCI, (b"1d6b", b"0002"), b"1-1", status1, False)
            + device(4, XHCI, (b"1d6b", b"0003"), b"2-1", status2, True)))

    def listed(*needles):
        out = r.run_shell(S, ["-list"])[0]
        return all(n in out for n in needles)

    r.expect(S, "add the test server", ["-addserver", address.decode()], ADDED)
    wait_for("the server's devices in -list", lambda: listed(b"2-1"))
    r.expect(S, "listing with the server's devices", ["-list"],
             shows(b"available for connection", b"available for connection"))

    r.expect(S, "connect by identifiers", ["-connect", "1-3"], CONNECTED)
    wait_for("the stand-in's reading", lambda: standin.file("standin/port0") != "")
    r.check("the stand-in read the device over the network",
            standin.file("standin/port0") == "vid=1d6b\npid=0002\nclass=09\nmanufacturer=Linux\n"
            "product=EHCI Host Controller\nserial=0000:00:1a.0\n", standin.file("standin/port0"))
    r.expect(S, "connect it again", ["-connect", "1-3"],
             stderr=error(17, b"Selected device is already connected\n"), status=5)
    r.expect(S, "connect by vid and pid",
             ["-connect", "-server", address.decode(), "-vid", "1d6b", "-pid", "0003"], CONNECTED)
    in_use = standin.in_use()
    r.check("a hs port for the high-speed device, a ss port at speed 5 for speed 6",
            len(in_use) == 2 and in_use[0].startswith("hs  0000 006 003 ")
            and in_use[1].startswith("ss  0015 006 005 "), repr(in_use))
    r.expect(S, "listing with both connected", ["-list"], shows(b"connected", b"connected"))

    r.expect(S, "disconnect", ["-disconnect", "1-4"], DISCONNECTED)
    r.check("the port is free after the disconnect", len(standin.in_use()) == 1, repr(standin.in_use()))
    r.expect(S, "disconnect it again", ["-disconnect", "1-4"],
             stderr=error(18, b"Selected device is not currently connected\n"), status=5)

    # The kernel frees the port (here the stand-in, told by the test).
    standin.write("standin/drop", "0")
    wait_for("the dropped device shown available", lambda: listed(
        AVAILABLE_1_1))
    r.expect(S, "listing after the port was freed", ["-list"],
             shows(b"available for connection", b"available for connection"))

    # The server ends the connection: the stand-in frees the port.
    r.expect(S, "connect after the drop", ["-connect", "1-3"], CONNECTED)
    server.drop_imports()
    wait_for("the port freed after the server dropped the import", lambda: not standin.in_use())
    wait_for("the device available again", lambda: listed(
        AVAILABLE_1_1))

    # A restart with a device attached shows it connected and attaches
    # nothing twice.
    r.expect(S, "connect before the restart", ["-connect", "1-3"], CONNECTED)
    S.stop()
    S.start()
    wait_for("the server polled after the restart", lambda: listed(b"2-1"))
    r.expect(S, "listing after the restart", ["-list"], shows(b"connected", b"available for connection"))
    r.check("still one port in use after the restart", len(standin.in_use()) == 1, repr(standin.in_use()))
    r.expect(S, "connect after the restart", ["-connect", "1-3"],
             stderr=error(17, b"Selected device is already connected\n"), status=5)
    r.expect(S, "disconnect after the restart", ["-disconnect", "1-3"], DISCONNECTED)
    r.check("no port in use at the end", not standin.in_use(), repr(standin.in_use()))


EXCLUDED_AVAILABLE = b"available for connection, in exclusion list"
AVAILABLE = b"available for connection"
HS_PORT_0 = "hs  0000 006 003 "   # port 0 in use by a high-speed device
SS_PORT_15 = "ss  0015 006 005 "  # the first ss port in use at speed 5 (the device's 6)


def run_autoconnect(r, standin, server, service):
    S = service
    address = b"127.0.0.1:%d" % server.port

    def shows(status3, status4, mode=MANUAL, mode3=MANUAL):
        return listing(KEYBOARD + stick(), remote(address, b"connected",
            device(3, EHCI, (b"1d6b", b"0002"), b"1-1", status3, False, mode3)
            + device(4, XHCI, (b"1d6b", b"0003"), b"2-1", status4, True), mode))

    def listing_is(want):
        return lambda: r.run_shell(S, ["-list"])[0] == want

    def ports(*lines):
        return lambda: sorted(l[:len(HS_PORT_0)] for l in standin.in_use()) == sorted(lines)

    def logged(line):
        return S.log().count("varentad: " + line + "\n")

    def readings():
        return read(standin.log.name).count("port 0 read: vid=1d6b pid=0002")

    ehci_up = "device 1-1 of server 1 auto-connected"
    xhci_up = "device 2-1 of server 1 auto-connected"

    # The server lists a device again only at its next poll after the
    # disconnect that ended the cases before.
    wait_for("both devices listed", listing_is(shows(AVAILABLE, AVAILABLE)))

    # One device: connected by the service, through the stand-in's port,
    # which reads the device over the imported connection again.
    before = readings()
    r.expect(S, "auto: device switched on", ["-autoconnect", "on", "1-3"], DEVICE_AUTO)
    want = shows(b"connected", AVAILABLE, mode3=AUTO)
    wait_for("the auto-connect device connected", listing_is(want))
    r.expect(S, "auto: listing with the device auto-connected", ["-list"], want)
    r.check("auto: the device took a high-speed port", ports(HS_PORT_0)(), repr(standin.in_use()))
    wait_for("the stand-in's reading of the auto-connected device", lambda: readings() == before + 1)
    r.check("auto: attached once", logged(ehci_up) == 1, S.log())
    r.expect(S, "auto: device switched off", ["-autoconnectoff", "1-3"], DEVICE_MANUAL)
    r.expect(S, "auto: disconnected by hand", ["-disconnect", "1-3"], DISCONNECTED)

    # The whole server: every device but the excluded one.
    r.expect(S, "auto: exclude 1-4", ["-addexclude", "1-4"], EXCLUDED)
    r.expect(S, "auto: server switched on", ["-autoconnect", "on", "1"], SERVER_AUTO)
    want = shows(b"connected", EXCLUDED_AVAILABLE, AUTO)
    wait_for("the server's device connected", listing_is(want))
    time.sleep(QUIET_SECONDS)
    r.expect(S, "auto: the excluded device stays available", ["-list"], want)
    r.check("auto: one port in use", ports(HS_PORT_0)(), repr(standin.in_use()))
    r.expect(S, "auto: take 1-4 off the exclusion list", ["-remexclude", "1-4"], INCLUDED)
    want = shows(b"connected", b"connected", AUTO)
    wait_for("the included device connected", listing_is(want))
    r.check("auto: a super-speed port for 1-4", ports(HS_PORT_0, SS_PORT_15)(), repr(standin.in_use()))

    # A dropped port: attached again once the server lists the device.
    dropped = "device 1-1 of server 1 dropped"
    drops = logged(dropped)
    standin.write("standin/drop", "0")
    wait_for("the dropped device attached again", lambda: logged(ehci_up) == 3)
    wait_for("both ports in use again", ports(HS_PORT_0, SS_PORT_15))
    r.check("auto: the drop was seen", logged(dropped) == drops + 1, S.log())
    r.expect(S, "auto: listing after the drop", ["-list"], want)

    # The server stopped: its connections end and it is unreachable; started
    # again on its port, it lists the devices and they are attached again.
    server.stop()
    wait_for("the server shown disconnected", listing_is(
        listing(KEYBOARD + stick(), remote(address, b"disconnected", b"", AUTO))))
    wait_for("the ports freed with the server gone", ports())
    server.start_again()
    wait_for("both devices attached again", listing_is(want))
    r.check("auto: both ports in use after the server came back", ports(HS_PORT_0, SS_PORT_15)(),
            repr(standin.in_use()))
    r.check("auto: each attached again", logged(ehci_up) == 4 and logged(xhci_up) == 2, S.log())

    # A restart of the service finds them attached and attaches nothing.
    S.stop()
    S.start()
    wait_for("the listing after the restart", listing_is(want))
    time.sleep(QUIET_SECONDS)
    r.expect(S, "auto: listing after a restart", ["-list"], want)
    r.check("auto: nothing attached again after the restart",
            logged(ehci_up) == 4 and logged(xhci_up) == 2 and ports(HS_PORT_0, SS_PORT_15)(),
            S.log() + repr(standin.in_use()))

    # A disconnect by hand is not undone while the device stays listed...
    r.expect(S, "auto: disconnect an auto-connect device", ["-disconnect", "1-3"], DISCONNECTED)
    want_held = shows(AVAILABLE, b"connected", AUTO)
    wait_for("the disconnected device listed", listing_is(want_held))
    time.sleep(QUIET_SECONDS)
    r.expect(S, "auto: the disconnect by hand holds", ["-list"], want_held)
    r.check("auto: its port stays free", ports(SS_PORT_15)(), repr(standin.in_use()))
    # ... until auto-connect is switched on again.
    r.expect(S, "auto: server switched on again", ["-autoconnecton", "1"], SERVER_AUTO)
    wait_for("the held device connected again", listing_is(want))

    # The client-side policy refuses auto-connect as it refuses a connect,
    # and the service says so once, not at every poll.
    r.expect(S, "auto: deny policy", ["-setpolicymode", "usbclient", "deny"], MODE_CHANGED)
    r.expect(S, "auto: deny rule for 1-3", ["-addrule", "usbclient", "-vid", "1d6b", "-pid", "0002"],
             RULE_ADDED)
    r.expect(S, "auto: disconnect the denied device", ["-disconnect", "1-3"], DISCONNECTED)
    r.expect(S, "auto: server switched on, 1-3 denied", ["-autoconnecton", "1"], SERVER_AUTO)
    refused = "device 1-1 of server 1 not auto-connected: the client-side policy refuses it"
    wait_for("the policy's refusal logged", lambda: logged(refused) == 1)
    time.sleep(QUIET_SECONDS)
    r.expect(S, "auto: the denied device stays available", ["-list"], want_held)
    r.check("auto: the refusal logged once", logged(refused) == 1, S.log())

    r.expect(S, "auto: server switched off", ["-autoconnectoff", "1"], SERVER_MANUAL)
    r.expect(S, "auto: disconnect the last", ["-disconnect", "1-4"], DISCONNECTED)
    r.check("auto: no port in use at the end", ports()(), repr(standin.in_use()))


def standin_arguments():
    """The command line of the scripts that run the service over the stand-in."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--test-server", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--sysfs", required=True, help="the demo tree with the local devices")
    parser.add_argument("-v", action="store_true")
    return parser.parse_args()


def why_standin_cannot_run():
    """None when the stand-in can run here, otherwise why not."""
    if os.geteuid() != 0:
        return "the vhci stand-in needs root to take sockets over (pidfd_getfd)"
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as e:
        return "cannot open /dev/fuse: " + e.strerror
    return None


def main():
    args = standin_arguments()
    why = why_standin_cannot_run()
    if why:
        print("NOT RUN: " + why)
        return NOT_RUN
    r = Runner(os.path.abspath(args.shell), args.v)
    standin = Standin(os.path.abspath(args.standin), os.path.abspath(args.sysfs))
    server = service = None
    try:
        why = standin.wait_mounted()
        if why:
            print("NOT RUN: " + why)
            return NOT_RUN
        server = TestServer(os.path.abspath(args.test_server), standin.root)
        group = "root" if os.getuid() == 0 else own_group()
        service = Service(os.path.abspath(args.service), standin.root, group,
                          ["--poll", "1", "--retry-base-ms", str(RETRY_BASE_MS)])
        service.start()
        run(r, standin, server, service)
        run_autoconnect(r, standin, server, service)
    except Failure as e:
        r.record("usbip", str(e) + "\n")
        if service is not None:
            sys.stdout.write(service.log())
    finally:
        if service is not None:
            service.cleanup()
        if server is not None:
            server.cleanup()
        standin.cleanup()
    print("%d passed, %d failed" % (r.passed, r.failed))
    return 1 if r.failed or not r.passed else 0


if __name__ == "__main__":
    sys.exit(main())
