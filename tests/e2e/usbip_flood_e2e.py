#!/usr/bin/env python3
"""Many remote devices and many servers, end to end: the real varentash
against the real varentad polling USB/IP test servers (nothing is
attached, so no vhci stand-in).

    usbip_flood_e2e.py --shell PATH --service PATH --test-server PATH
                       --sysfs DIR [--only PART] [-v]

Parts, each against a service of its own polling every second:

  devices   one server listing 1,000 devices (a generated device file):
            after its first poll -list shows every one of them, with its
            name, USB class and "available for connection", exactly the
            expected text
  servers   100 servers, 50 test servers with two devices each and 50 that
            never answer (25 that accept and read the request and never
            reply, 25 listeners whose full backlog drops the connect): the
            listing is complete and exact, the answering ones connected
            with their devices, the silent ones disconnected; and every
            -list run while the silent polls time out (the poller gives a
            poll 5 s) answers at once with that same complete listing

The run ends with "N passed, M failed" and a non-zero status on a failure.
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from service_e2e import (ADDED, KEYBOARD, Failure, Runner, Service, diff, listing,  # noqa: E402
                         own_group, stick)
from usbip_e2e import TestServer, read, wait_for  # noqa: E402

# The service's own places for the USB ID database, in its order.
USB_IDS_FILES = ["/usr/share/misc/usb.ids", "/usr/share/hwdata/usb.ids", "/var/lib/usbutils/usb.ids"]

# A hang guard for one shell run, not a speed bound.
SHELL_BOUND = 5


def load_usb_ids():
    """(vendors, products) from the first database the service would read."""
    vendors, products = {}, {}
    path = next((p for p in USB_IDS_FILES if os.access(p, os.R_OK)), None)
    if path is None:
        return vendors, products
    id_line = re.compile(r"^([0-9a-fA-F]{4})  (.*?)[ \r]*$")
    vendor = None
    with open(path, "rb") as f:
        for raw in f.read().decode("latin-1").split("\n"):
            if not raw or raw.startswith("#"):
                continue
            if raw.startswith("\t"):
                m = id_line.match(raw[1:])
                if not raw.startswith("\t\t") and vendor is not None and m and m.group(2):
                    products.setdefault((vendor, int(m.group(1), 16)), m.group(2))
                continue
            m = id_line.match(raw)
            if not m or not m.group(2):
                break  # the class and language lists that follow the vendors
            vendor = int(m.group(1), 16)
            vendors.setdefault(vendor, m.group(2))
    return vendors, products


class Names:
    """A remote device's name as the service gives it: "Vendor Product"
    from usb.ids, the vendor and "Device pppp", or "Device vvvv:pppp"."""

    def __init__(self):
        self.vendors, self.products = load_usb_ids()

    def __call__(self, vid, pid):
        if vid not in self.vendors:
            return ("Device %04x:%04x" % (vid, pid)).encode()
        product = self.products.get((vid, pid))
        if product is None:
            return ("%s Device %04x" % (self.vendors[vid], pid)).encode("latin-1")
        return ("%s %s" % (self.vendors[vid], product)).encode("latin-1")


# The kinds of device the generated servers list: vid, pid (None: the
# device's number), class triple, and what the listing says of that class.
KINDS = [
    (0x1d6b, 0x0002, (0x09, 0x00, 0x01), b""),
    (0x0781, 0x5583, (0x08, 0x06, 0x50), b" USB Mass Storage Device"),
    (0x046d, 0xc31c, (0x03, 0x01, 0x01), b" USB Human Interface Device - Keyboard"),
    (0x0a12, 0x0001, (0xe0, 0x01, 0x01), b" USB Wireless Radio Frequency Bluetooth Device"),
    (0x046d, 0x0825, (0x0e, 0x01, 0x00), b" USB Video Control Device"),
    (0x1d6b, None, (0x02, 0x02, 0x00), b" Communications Modem Device"),
    (0xfff1, None, (0x00, 0x00, 0x00), b""),
    (0x0d8c, None, (0x01, 0x03, 0x00), b" Audio MIDI Streaming Device"),
    (0x1234, None, (0xff, 0x00, 0x00), b""),
]


def kind_device(busid, i):
    """(busid, vid, pid, class triple, class text, speed) of the i-th
    device: every kind in turn."""
    vid, pid, triple, text = KINDS[i % len(KINDS)]
    return (busid, vid, pid if pid is not None else i + 1, triple, text, i % 6 + 1)


def generated_devices(count):
    """`count` devices on the bus ids of root ports and of ports behind
    hubs."""
    devices = []
    for i in range(count):
        bus, j = 1 + i // 100, i % 100
        busid = "%d-%d" % (bus, j + 1) if j < 50 else "%d-%d.%d" % (bus, (j - 50) // 10 + 1, j % 10 + 1)
        devices.append(kind_device(busid, i))
    return devices


def device_file(devices):
    lines = []
    for busid, vid, pid, triple, _, speed in devices:
        lines += ["device " + busid, "vid 0x%04x" % vid, "pid 0x%04x" % pid,
                  "class 0x%02x 0x%02x 0x%02x" % triple, "speed %d" % speed,
                  "interface 0x%02x 0x%02x 0x%02x" % triple]
    return "\n".join(lines) + "\n"


def device_block(ident, name, vid, pid, busid, status, last):
    """One remote device of the listing."""
    mark, cont = (b"`", b" ") if last else (b"|", b"|")
    return (b"   |\n" + b"   %s-%4d: %s\n" % (mark, ident, name)
            + b"   %s       Vid: %04x   Pid: %04x   Port: %s\n" % (cont, vid, pid, busid.encode())
            + b"   %s       Mode: manual-connect   Status: %s\n" % (cont, status))


def server_block(ident, address, status, devices):
    return (b"%4d: USB server at %s\n      Mode: manual-connect   Status: %s\n"
            % (ident, address, status) + devices + b"\n")


def devices_text(devices, first_id, names):
    out = b""
    for n, (busid, vid, pid, _, text, _) in enumerate(devices):
        out += device_block(first_id + n, names(vid, pid) + text, vid, pid, busid,
                            b"available for connection", n == len(devices) - 1)
    return out


class FullBacklog:
    """A listener that never accepts, its one-place backlog taken by a
    connection of our own: the kernel drops every further connect's SYN,
    as a host that silently discards packets would."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.filler = socket.create_connection(("127.0.0.1", self.port), timeout=5)

    def drops_connects(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.settimeout(0.3)
        try:
            probe.connect(("127.0.0.1", self.port))
            return False
        except socket.timeout:
            return True
        except OSError:
            return False
        finally:
            probe.close()

    def cleanup(self):
        self.filler.close()
        self.sock.close()


def part_devices(r, S, binary, work):
    names = Names()
    devices = generated_devices(1000)
    server = TestServer(binary, work, "thousand", device_file(devices))
    try:
        address = b"127.0.0.1:%d" % server.port
        r.expect(S, "devices: add the server of 1,000 devices", ["-addserver", address.decode()], ADDED)
        # Local devices are 1 and 2; the server's follow in its list's order.
        want = listing(KEYBOARD + stick(), server_block(1, address, b"connected",
                                                        devices_text(devices, 3, names)))
        # A server shows connected as its poll ends, and its new devices once
        # they are saved: wait for the whole listing, then compare it.
        wait_for("the server's first poll saved", lambda: r.run_shell(S, ["-list"])[0] == want, 30)
        r.expect(S, "devices: -list shows all 1,000", ["-list"], want)
        r.check("devices: the server sent one list of 1,000",
                "list to 127.0.0.1:" in read(server.log_path)
                and ": 1000 devices" in read(server.log_path), read(server.log_path)[-2000:])
    finally:
        server.cleanup()


ANSWERING, STALLED, DROPPED = "answering", "stalled", "dropped"


def server_kinds(n):
    """Answering and silent servers interleaved, so that no silent one is
    only after (or before) the answering ones."""
    return [ANSWERING if i % 2 == 0 else (STALLED if i % 4 == 1 else DROPPED) for i in range(n)]


def part_servers(r, S, binary, work):
    names = Names()
    kinds = server_kinds(100)
    started = []
    entries = []  # (kind, port, devices)
    try:
        for i, kind in enumerate(kinds):
            if kind == ANSWERING:
                # Two devices each, of other kinds and ports on each server.
                devices = [kind_device("1-1", i), kind_device("%d-%d" % (i % 5 + 2, i + 1), i + 1)]
                started.append(TestServer(binary, work, "s%d" % i, device_file(devices), wait=False))
                entries.append((kind, started[-1], devices))
            elif kind == STALLED:
                started.append(TestServer(binary, work, "s%d" % i, None, ["stall"], wait=False))
                entries.append((kind, started[-1], []))
            else:
                started.append(FullBacklog())
                entries.append((kind, started[-1], []))
        for s in started:
            if isinstance(s, TestServer):
                s.wait_ready()
        dropped = [s for s in started if isinstance(s, FullBacklog)]
        r.check("servers: the full backlogs drop connects", all(s.drops_connects() for s in dropped))

        # The service numbers devices as the polls find them: each answering
        # server is polled before the next is added, so that the numbers are
        # known.
        for kind, s, devices in entries:
            out, err, status = r.run_shell(S, ["-addserver", "127.0.0.1:%d" % s.port])
            if (out, err, status) != (ADDED, b"", 0):
                raise Failure("adding server 127.0.0.1:%d: %d %r %r" % (s.port, status, out, err))
            if kind == ANSWERING:
                port_line = b"Port: %s\n" % devices[-1][0].encode()
                wait_for("the devices of 127.0.0.1:%d" % s.port,
                         lambda: port_line in r.run_shell(S, ["-list"], timeout=SHELL_BOUND)[0], 20)

        want_servers = b""
        next_device = 3
        for ident, (kind, s, devices) in enumerate(entries, 1):
            address = b"127.0.0.1:%d" % s.port
            if kind == ANSWERING:
                want_servers += server_block(ident, address, b"connected",
                                             devices_text(devices, next_device, names))
                next_device += len(devices)
            else:
                want_servers += server_block(ident, address, b"disconnected", b"")
        want = listing(KEYBOARD + stick(), want_servers)

        # Every answering server's first poll, then the listing as a whole.
        wait_for("every answering server polled and its devices saved",
                 lambda: r.run_shell(S, ["-list"], timeout=SHELL_BOUND)[0] == want, 30)
        r.expect(S, "servers: the complete listing", ["-list"], want)

        # -list while the silent servers' polls time out: until each has
        # timed out once, then 6 s more. A silent server is polled again as
        # soon as its poll times out, so those 6 s hold a second time-out of
        # every one of them.
        silent = [(kind, s) for kind, s, _ in entries if kind != ANSWERING]

        def timed_out():
            log = S.log()
            return all("(127.0.0.1:%d): not reachable: " % s.port in log for _, s in silent)

        runs, problems = 0, []
        extra_until = None
        hard_stop = time.monotonic() + 40
        while time.monotonic() < hard_stop:
            try:
                out, err, status = r.run_shell(S, ["-list"], timeout=SHELL_BOUND)
            except subprocess.TimeoutExpired:
                problems.append("run %d: no answer within %d s" % (runs, SHELL_BOUND))
                break
            runs += 1
            if status != 0 or err != b"" or out != want:
                problems.append("run %d: status %d, stderr %r\n%s" % (runs, status, err,
                                                                      diff("stdout", want, out)))
                if len(problems) >= 3:
                    break
            if extra_until is None and timed_out():
                extra_until = time.monotonic() + 6
            if extra_until is not None and time.monotonic() >= extra_until:
                break
            time.sleep(0.02)
        r.check("servers: every silent server's poll timed out during the runs", extra_until is not None,
                "not reachable lines: %r" % [l for l in S.log().splitlines() if "not reachable" in l][:5])
        r.check("servers: every -list during the time-outs answered with the complete listing",
                not problems and runs >= 10, "%d runs\n%s" % (runs, "\n".join(problems)))

        if r.verbose:
            print("     servers: %d -list runs while the silent polls timed out" % runs)
        log = S.log()

        def reason(s):
            m = re.search(r"\(127\.0\.0\.1:%d\): not reachable: (.*)" % s.port, log)
            return m.group(1) if m else ""

        r.check("servers: the dropped connects timed out in the connect",
                all(reason(s) == "connect to 127.0.0.1:%d: timed out after 5000 ms" % s.port
                    for k, s in silent if k == DROPPED),
                repr(sorted({reason(s) for k, s in silent if k == DROPPED})))
        r.check("servers: the stalled ones timed out waiting for the reply",
                all("timed out after 5000 ms" in reason(s)
                    and not reason(s).startswith("connect to") for k, s in silent if k == STALLED),
                repr(sorted({reason(s) for k, s in silent if k == STALLED})))
        r.check("servers: the stalled ones were asked for their list",
                all("left unanswered" in read(s.log_path) for k, s in silent if k == STALLED))
        r.check("servers: no answering server ever reported unreachable",
                not any("(127.0.0.1:%d): not reachable" % s.port in log
                        for k, s, _ in entries if k == ANSWERING))
    finally:
        for s in started:
            s.cleanup()


PARTS = ["devices", "servers"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--test-server", required=True)
    parser.add_argument("--sysfs", required=True, help="the demo tree with the local devices")
    parser.add_argument("--only", choices=PARTS)
    parser.add_argument("-v", action="store_true")
    args = parser.parse_args()
    r = Runner(os.path.abspath(args.shell), args.v)
    group = "root" if os.getuid() == 0 else own_group()
    for part in PARTS:
        if args.only and part != args.only:
            continue
        work = tempfile.mkdtemp(prefix="varenta-flood-e2e-")
        service = Service(os.path.abspath(args.service), os.path.abspath(args.sysfs), group,
                          ["--poll", "1"])
        try:
            service.start()
            globals()["part_" + part](r, service, os.path.abspath(args.test_server), work)
        except Failure as e:
            r.record(part, str(e) + "\n")
            sys.stdout.write(service.log()[-5000:])
        finally:
            try:
                service.cleanup()
            except Failure as e:
                r.record(part + ": stop", str(e) + "\n")
            shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (r.passed, r.failed))
    return 1 if r.failed or not r.passed else 0


if __name__ == "__main__":
    sys.exit(main())
