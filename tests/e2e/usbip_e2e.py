#!/usr/bin/env python3
"""The whole path of a remote device: the real varentash against the real
varentad, which polls and imports from the USB/IP test server and attaches
through the vhci stand-in (a FUSE file system where vhci_hcd would be).
The stand-in reads each attached device's descriptors over the imported
connection, so a connect is shown to reach the device.

    usbip_e2e.py --shell PATH --service PATH --test-server PATH
                 --standin PATH --sysfs DIR [-v]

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

from service_e2e import (ADDED, KEYBOARD, Failure, Runner, Service, listing,  # noqa: E402
                         own_group, stick)
from texts import error, success  # noqa: E402

NOT_RUN = 77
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
        """The status lines of ports in use."""
        return [l for l in self.file("status").splitlines()[1:] if l.split()[2] != "004"]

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
    def __init__(self, binary, work):
        devices = os.path.join(work, "devices.txt")
        with open(devices, "w") as f:
            f.write(DEVICES)
        ready = os.path.join(work, "server.ready")
        self.log = open(os.path.join(work, "server.log"), "wb")
        self.proc = subprocess.Popen([binary, "--port", "0", "--ready", ready, "--devices", devices],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        wait_for("the test server", lambda: read(ready).strip() != "")
        self.port = int(read(ready))

    def drop_imports(self):
        self.proc.send_signal(signal.SIGUSR1)

    def cleanup(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


def remote(address, status, devices):
    return (b"   1: USB server at %s\n      Mode: manual-connect   Status: %s\n" % (address, status)
            + devices + b"\n")


def device(ident, name, vid_pid, busid, status, last):
    lead, pad = (b"   `-", b"     ") if last else (b"   |-", b"   | ")
    return (b"   |\n" + lead + b"   %d: %s\n" % (ident, name)
            + pad + b"      Vid: %s   Pid: %s   Port: %s\n" % (vid_pid[0], vid_pid[1], busid)
            + pad + b"      Mode: manual-connect   Status: %s\n" % status)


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
            and in_use[1].startswith("ss  0008 006 005 "), repr(in_use))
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--test-server", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--sysfs", required=True, help="the demo tree with the local devices")
    parser.add_argument("-v", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("NOT RUN: the vhci stand-in needs root to take sockets over (pidfd_getfd)")
        return NOT_RUN
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as e:
        print("NOT RUN: cannot open /dev/fuse: " + e.strerror)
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
        service = Service(os.path.abspath(args.service), standin.root, group, ["--poll", "1"])
        service.start()
        run(r, standin, server, service)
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
