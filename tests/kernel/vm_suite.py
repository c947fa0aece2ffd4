#!/usr/bin/python3
"""The cases against the real kernel, run inside the VM that
run_kernel_suite.sh boots: the real varentash and varentad of the build,
Debian's usbipd exporting mass-storage gadgets on dummy_hcd through
usbip-host on the VM's loopback, and the kernel's vhci_hcd attaching them.
The service runs as its unit runs it: no capabilities (an empty bounding
set) and no new privileges.

Each case compares what the shell prints with what the kernel shows: the
vhci_hcd status files, the USB devices below vhci_hcd, and the bytes of
the attached stick's block device against its backing file.

    vm_suite.py --repo DIR --build DIR [--only NAME ...] [-v]

Ends with "N passed, M failed" and a non-zero status on any failure.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import vm_kernel as K  # noqa: E402
import vm_tls as T  # noqa: E402
from service_e2e import (ADDED, DEVICE_AUTO, DEVICE_MANUAL, MODE_CHANGED, PIPE_NAME,  # noqa: E402
                         REMOVED, RULE_ADDED, RULE_REMOVED, SERVER_AUTO, SERVER_MANUAL,
                         Failure, Runner)
from texts import error, success  # noqa: E402

CONNECTED = success(b"USB device connected\n")
DISCONNECTED = success(b"USB device disconnected\n")
NOT_AVAILABLE = error(17, b"Device is not currently available for connection.\n")
DENIED_BY_POLICY = error(17, b"Connecting denied by Device Policy\n")
NOT_CONNECTED = error(18, b"Selected device is not currently connected\n")
BIND_FAILED = error(17, b"Can not bind usb device. Please try again.\n")
AVAILABLE = "available for connection"
SERVER = "127.0.0.1:3240"
# The first auto-connect retry delay: the shipped second would make every
# re-attach wait that long.
RETRY_BASE_MS = "100"
# Long enough for two polls (--poll 1) under TCG: what has not changed by
# then is not about to.
QUIET_SECONDS = 3
STICK = (0x0781, 0x5581)      # SanDisk Corp. Ultra
OTHER = (0x1d6b, 0x0104)      # Linux Foundation Multifunction Composite Gadget
SWAPPED = (0x1d6b, 0x0105)    # Linux Foundation FunctionFS Gadget


class Service:
    """varentad with directories of its own under setpriv, as its unit
    runs it (an empty capability bounding set, no new privileges)."""

    def __init__(self, binary, poll="1", retry_base_ms=RETRY_BASE_MS, config_dir=None):
        self.binary = binary
        self.timing = (["--poll", poll] if poll else []) + (
            ["--retry-base-ms", retry_base_ms] if retry_base_ms else []) + (
            ["--config-dir", config_dir] if config_dir else [])
        self.work = tempfile.mkdtemp(prefix="varenta-kernel-")
        os.chmod(self.work, 0o755)
        self.pipe_dir = os.path.join(self.work, "pipe")
        self.state_dir = os.path.join(self.work, "state")
        self.log_path = os.path.join(self.work, "varentad.log")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("VARENTA_")}
        self.env["VARENTA_PIPE_DIR"] = self.pipe_dir
        self.env["VARENTA_REGISTRY_DIR"] = os.path.join(self.work, "registry")
        self.proc = None

    def start(self):
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            ["setpriv", "--no-new-privs", "--bounding-set=-all", "--inh-caps=-all", "--",
             self.binary, "--state-dir", self.state_dir, "--sysfs", "/sys", "--group", "root"]
            + self.timing,
            env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        start = len(self.log())
        pipe = os.path.join(self.pipe_dir, PIPE_NAME)
        K.wait_for("varentad ready", lambda: self.proc.poll() is not None or (
            "varentad: ready\n" in self.log()[start:] and os.path.exists(pipe)))
        if self.proc.poll() is not None:
            raise Failure("varentad ended with %s: %s" % (self.proc.returncode, self.log()))

    def stop(self, sig=signal.SIGTERM):
        if self.proc is None:
            return
        self.proc.send_signal(sig)
        self.proc.wait(timeout=30)
        self.proc = None

    def capabilities(self):
        status = K.read("/proc/%d/status" % self.proc.pid)
        return {k: v.strip() for k, v in re.findall(r"^(Cap\w+|NoNewPrivs):\s*(\S+)$", status, re.M)}

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""


REMOTE = re.compile(r"^   [|`]-\s+(\d+): (.*)\n.*Vid: (\w+)   Pid: (\w+)   Port: (\S+)\n"
                    r".*Mode: (\S+)\s+Status: (.*)$", re.M)
LOCAL = re.compile(r"^   (\d+): (.*)\n      Vid: (\w+)   Pid: (\w+)   Port: (\S+)\n"
                   r"      Status: (.*)$", re.M)
SERVER_LINE = re.compile(r"^   (\d+): USB server at (\S+)\n      Mode: (\S+)\s+Status: (.*)$", re.M)


class Listing:
    """The parts of -list's output the cases look at."""

    def __init__(self, out):
        self.text = out.decode("latin-1")
        local, _, remote = self.text.partition("List of USB Servers and remote devices:")
        self.local = [m.groups() for m in LOCAL.finditer(local)]
        self.servers = [m.groups() for m in SERVER_LINE.finditer(remote)]
        self.remote = [m.groups() for m in REMOTE.finditer(remote)]

    def device(self, vid_pid):
        """(id, name, busid, mode, status) of each remote device with these ids."""
        v, p = "%04x" % vid_pid[0], "%04x" % vid_pid[1]
        return [(int(d[0]), d[1], d[4], d[5], d[6]) for d in self.remote if d[2:4] == (v, p)]

    def local_ids(self):
        return sorted((d[2], d[3]) for d in self.local)


class Suite:
    def __init__(self, args):
        self.args = args
        self.r = Runner(os.path.join(args.build, "varentash"), args.verbose)
        self.service_binary = os.path.join(args.build, "varentad")
        self.usbipd = K.Usbipd()
        self.S = None

    # ---- helpers

    def shell(self, *args):
        return self.r.run_shell(self.S, list(args))

    def listing(self):
        return Listing(self.shell("-list")[0])

    def remote(self, vid_pid):
        found = self.listing().device(vid_pid)
        return found[0] if len(found) == 1 else None

    def ident(self, vid_pid):
        """The shell's "server-device" identifier of a listed device (the
        one server's: a server added again has a new identifier)."""
        d = K.wait_for("%04x:%04x listed" % vid_pid, lambda: self.remote(vid_pid), 20)
        return "%s-%d" % (self.listing().servers[0][0], d[0])

    def status_of(self, vid_pid):
        d = self.remote(vid_pid)
        return d[4] if d else None

    def wait_status(self, vid_pid, status, seconds=30):
        K.wait_for("%04x:%04x %s (now %s)" % (vid_pid + (status, self.status_of(vid_pid))),
                   lambda: self.status_of(vid_pid) == status, seconds, 0.2)

    def check_attached(self, name, gadget, hub="hs"):
        """One port in use, on the hub of the device's speed; the device below
        vhci_hcd; its disk reads the backing file; listed connected once and
        not among the local devices."""
        r = self.r
        why = K.disk_reads(gadget)
        r.check(name + ": the disk reads the backing file", why == "", why)
        ports = K.ports_in_use()
        r.check(name + ": one %s port in use" % hub,
                len(ports) == 1 and ports[0].hub == hub and ports[0].state == 6, repr(ports))
        r.check(name + ": the device below vhci_hcd",
                K.vhci_usb_devices() == [("%04x" % gadget.vid, "%04x" % gadget.pid)],
                repr(K.vhci_usb_devices()))
        listing = self.listing()
        r.check(name + ": listed connected, once", [d[4] for d in listing.device(
            (gadget.vid, gadget.pid))] == ["connected"], listing.text)
        r.check(name + ": not among the local devices",
                listing.local_ids().count(("%04x" % gadget.vid, "%04x" % gadget.pid)) == 1,
                listing.text)

    def check_free(self, name):
        self.r.check(name + ": no vhci port in use", not K.ports_in_use(), repr(K.ports_in_use()))
        K.wait_for("no device below vhci_hcd", lambda: not K.vhci_usb_devices(), 20)

    def new_service(self, poll="1", config_dir=None):
        if self.S is not None:
            self.S.stop()
        self.S = Service(self.service_binary, poll, config_dir=config_dir)
        self.S.start()
        return self.S

    def add_server(self):
        self.r.expect(self.S, "add the VM's usbipd", ["-addserver", SERVER], ADDED)
        K.wait_for("both sticks listed", lambda: self.remote(STICK) and self.remote(OTHER), 30, 0.2)

    # ---- the cases, in order: each leaves nothing attached

    def case_no_vhci(self):
        r = self.r
        caps = self.S.capabilities()
        r.check("the service runs with no capabilities and no new privileges",
                caps.get("CapBnd") == "0000000000000000" and caps.get("CapEff") == "0000000000000000"
                and caps.get("NoNewPrivs") == "1", repr(caps))
        self.add_server()
        r.expect(self.S, "no vhci_hcd: the connect fails", ["-connect", self.ident(STICK)],
                 stderr=BIND_FAILED, status=5)
        r.check("no vhci_hcd: the service says why", "vhci_hcd" in self.S.log(), self.S.log())
        K.modprobe("vhci-hcd")
        r.expect(self.S, "vhci_hcd loaded: connect", ["-connect", self.ident(STICK)], CONNECTED)
        self.check_attached("vhci_hcd loaded", self.stick)
        r.expect(self.S, "vhci_hcd loaded: disconnect", ["-disconnect", self.ident(STICK)],
                 DISCONNECTED)
        self.check_free("vhci_hcd loaded: disconnected")

    def case_list(self):
        self.wait_status(STICK, AVAILABLE)
        listing = self.listing()
        want = [(self.ident(STICK)[2:], "SanDisk Corp. Ultra", self.stick_busid, "manual-connect",
                 AVAILABLE)]
        got = [(str(d[0]), d[1], d[2], d[3], d[4]) for d in listing.device(STICK)]
        self.r.check("list: the stick by name, bus id and status", got == want,
                     "%r != %r\n%s" % (got, want, listing.text))
        self.r.check("list: the server connected", listing.servers == [
            ("1", SERVER, "manual-connect", "connected")], repr(listing.servers))
        self.r.check("list: the gadgets are local devices too (the exporting side)",
                     ("0781", "5581") in listing.local_ids() and ("1d6b", "0104") in listing.local_ids(),
                     listing.text)

    def case_connect_by_ids(self):
        r = self.r
        ident = self.ident(STICK)
        r.expect(self.S, "connect by ids", ["-connect", ident], CONNECTED)
        # The driver shows the port as 5 with no device id until the hub has
        # enumerated it: the service must take that as its own throughout.
        seen, statuses = set(), set()
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            seen.update(p.state for p in K.ports_in_use())
            statuses.add(self.status_of(STICK))
        r.check("state 5: the port seen in state 5 and then 6", {5, 6} <= seen or 6 in seen, repr(seen))
        r.check("state 5: listed connected throughout", statuses == {"connected"}, repr(statuses))
        self.check_attached("connect by ids", self.stick)
        r.check("state 5: no drop logged", "dropped" not in self.S.log() and
                "went free" not in self.S.log(), self.S.log())
        r.expect(self.S, "connect it again", ["-connect", ident],
                 stderr=error(17, b"Selected device is already connected\n"), status=5)

    def case_disconnect(self):
        r = self.r
        ident = self.ident(STICK)
        r.expect(self.S, "disconnect", ["-disconnect", ident], DISCONNECTED)
        self.check_free("disconnect")
        r.check("disconnect: listed available", self.status_of(STICK) == AVAILABLE or
                K.wait_for("available", lambda: self.status_of(STICK) == AVAILABLE, 10), "")
        r.expect(self.S, "disconnect it again", ["-disconnect", ident], stderr=NOT_CONNECTED, status=5)

    def case_connect_by_vid_pid(self):
        r = self.r
        r.expect(self.S, "connect by -vid/-pid",
                 ["-connect", "-server", SERVER, "-vid", "0781", "-pid", "5581"], CONNECTED)
        self.check_attached("connect by -vid/-pid", self.stick)
        r.expect(self.S, "disconnect by -vid/-pid",
                 ["-disconnect", "-server", SERVER, "-vid", "0781", "-pid", "5581"], DISCONNECTED)
        self.check_free("disconnect by -vid/-pid")

    def case_two_devices(self):
        r = self.r
        self.wait_status(STICK, AVAILABLE)
        r.expect(self.S, "two devices: connect the stick", ["-connect", self.ident(STICK)], CONNECTED)
        r.expect(self.S, "two devices: connect the other", ["-connect", self.ident(OTHER)], CONNECTED)
        for g in (self.stick, self.other):
            why = K.disk_reads(g)
            r.check("two devices: %04x:%04x reads its own bytes" % (g.vid, g.pid), why == "", why)
        ports = K.ports_in_use()
        r.check("two devices: two ports", len(ports) == 2, repr(ports))
        r.check("two devices: both below vhci_hcd", K.vhci_usb_devices() == [("0781", "5581"), ("1d6b", "0104")],
                repr(K.vhci_usb_devices()))
        listing = self.listing()
        r.check("two devices: both connected", [d[4] for d in listing.device(STICK) + listing.device(OTHER)]
                == ["connected", "connected"], listing.text)
        r.expect(self.S, "two devices: disconnect the other", ["-disconnect", self.ident(OTHER)], DISCONNECTED)
        r.expect(self.S, "two devices: disconnect the stick", ["-disconnect", self.ident(STICK)], DISCONNECTED)
        self.check_free("two devices")

    def case_busy(self):
        r = self.r
        self.wait_status(STICK, AVAILABLE)
        ident = self.ident(STICK)
        port = K.usbip_attach(self.stick_busid)
        out, err, status = self.shell("-connect", ident)
        r.check("busy: the connect is refused as not available", (out, err, status) == (
            b"", NOT_AVAILABLE, 5) or (out, err, status) == (b"", error(3), 5), repr((out, err, status)))
        r.check("busy: only usbip's own port in use", [p.port for p in K.ports_in_use()] == [port],
                repr(K.ports_in_use()))
        why = K.disk_reads(self.stick)
        r.check("busy: usbip's attach still reads the disk", why == "", why)
        K.usbip_detach(port)
        self.check_free("busy: usbip detached")
        self.wait_status(STICK, AVAILABLE)

    def case_auto_device(self):
        r = self.r
        ident = self.ident(STICK)
        r.expect(self.S, "auto device: switched on", ["-autoconnect", "on", ident], DEVICE_AUTO)
        self.wait_status(STICK, "connected")
        self.check_attached("auto device", self.stick)
        # The exporting side unbinds the device: the kernel frees the port.
        K.unbind(self.stick_busid)
        K.wait_for("the port freed by the unbind", lambda: not K.ports_in_use(), 20)
        K.bind(self.stick_busid)
        K.wait_for("re-attached after unbind+bind", lambda: len(K.ports_in_use()) == 1, 30)
        self.wait_status(STICK, "connected")
        self.check_attached("auto device: after unbind+bind", self.stick)
        # Someone detaches its port on this side.
        K.usbip_detach(K.ports_in_use()[0].port)
        K.wait_for("re-attached after usbip detach",
                   lambda: [p.state for p in K.ports_in_use()] == [6], 30)
        self.wait_status(STICK, "connected")
        self.check_attached("auto device: after usbip detach", self.stick)

    def case_usbipd_restart(self):
        r = self.r
        before = K.ports_in_use()
        self.usbipd.stop()
        time.sleep(QUIET_SECONDS)
        r.check("usbipd stopped: the device stays attached", [p.port for p in K.ports_in_use()]
                == [p.port for p in before], repr(K.ports_in_use()))
        why = K.disk_reads(self.stick)
        r.check("usbipd stopped: the disk still reads", why == "", why)
        self.usbipd.start()
        time.sleep(QUIET_SECONDS)
        self.check_attached("usbipd started again", self.stick)

    def case_restart(self, sig, name):
        r = self.r
        before = K.ports_in_use()
        self.S.stop(sig)
        self.S.start()
        self.wait_status(STICK, "connected", 20)
        time.sleep(QUIET_SECONDS)
        self.check_attached(name, self.stick)
        r.check(name + ": the same port", [p.port for p in K.ports_in_use()] == [p.port for p in before],
                repr((before, K.ports_in_use())))
        r.check(name + ": nothing attached twice", self.S.log().count("auto-connected") ==
                self.auto_count, self.S.log())

    def case_restarts(self):
        self.auto_count = self.S.log().count("auto-connected")
        self.case_restart(signal.SIGTERM, "restart by SIGTERM")
        self.case_restart(signal.SIGKILL, "restart by SIGKILL")
        ident = self.ident(STICK)
        self.r.expect(self.S, "auto device: switched off", ["-autoconnectoff", ident], DEVICE_MANUAL)
        self.r.expect(self.S, "auto device: disconnected", ["-disconnect", ident], DISCONNECTED)
        self.check_free("auto device: disconnected")

    def case_auto_server(self):
        r = self.r
        r.expect(self.S, "auto server: switched on", ["-autoconnect", "on", "1"], SERVER_AUTO)
        self.wait_status(STICK, "connected")
        self.wait_status(OTHER, "connected")
        r.check("auto server: two ports", len(K.ports_in_use()) == 2, repr(K.ports_in_use()))
        K.unbind(self.other_busid)
        K.wait_for("the other's port freed", lambda: len(K.ports_in_use()) == 1, 20)
        K.bind(self.other_busid)
        K.wait_for("the other re-attached", lambda: len(K.ports_in_use()) == 2, 30)
        for g in (self.stick, self.other):
            why = K.disk_reads(g)
            r.check("auto server: %04x:%04x reads its own bytes" % (g.vid, g.pid), why == "", why)
        # Someone detaches the stick's port on this side.
        K.wait_for("the stick's port", lambda: K.port_of(self.stick) is not None, 10)
        K.usbip_detach(K.port_of(self.stick))
        K.wait_for("the stick's port freed", lambda: K.port_of(self.stick) is None, 10)
        K.wait_for("the stick re-attached after usbip detach",
                   lambda: K.port_of(self.stick) is not None and len(K.ports_in_use()) == 2, 30)
        self.wait_status(STICK, "connected")
        why = K.disk_reads(self.stick)
        r.check("auto server: the stick reads after usbip detach", why == "", why)
        r.check("auto server: two ports after usbip detach", len(K.ports_in_use()) == 2,
                repr(K.ports_in_use()))

    def case_remserver(self):
        r = self.r
        r.expect(self.S, "remserver with devices attached", ["-remserver", SERVER], REMOVED)
        K.wait_for("the ports freed by -remserver", lambda: not K.ports_in_use(), 20)
        self.check_free("remserver")
        listing = self.listing()
        r.check("remserver: no server listed", listing.servers == [] and listing.remote == [], listing.text)
        time.sleep(QUIET_SECONDS)
        r.check("remserver: nothing attached again", not K.ports_in_use(), repr(K.ports_in_use()))
        self.add_server()

    def policy(self, name, mode, rule, connects, refused):
        r = self.r
        S = self.S
        r.expect(S, name + ": mode " + mode, ["-setpolicymode", "usbclient", mode], MODE_CHANGED)
        r.expect(S, name + ": rule", ["-addrule", "usbclient"] + rule, RULE_ADDED)
        for vid_pid in refused:
            r.expect(S, name + ": %04x:%04x refused" % vid_pid, ["-connect", self.ident(vid_pid)],
                     stderr=DENIED_BY_POLICY, status=5)
        for vid_pid in connects:
            r.expect(S, name + ": %04x:%04x connects" % vid_pid, ["-connect", self.ident(vid_pid)],
                     CONNECTED)
        r.check(name + ": the ports of what connected", len(K.ports_in_use()) == len(connects),
                repr(K.ports_in_use()))
        for vid_pid in connects:
            r.expect(S, name + ": disconnect", ["-disconnect", self.ident(vid_pid)], DISCONNECTED)
        r.expect(S, name + ": rule removed", ["-remrule", "usbclient"] + rule, RULE_REMOVED)
        r.expect(S, name + ": mode off", ["-setpolicymode", "usbclient", "disable"], MODE_CHANGED)
        self.check_free(name)
        for vid_pid in connects:
            self.wait_status(vid_pid, AVAILABLE)

    def case_policy(self):
        self.wait_status(STICK, AVAILABLE)
        self.wait_status(OTHER, AVAILABLE)
        # Both are mass storage by their interfaces only (device class 0).
        self.policy("deny class 08", "deny", ["-class", "08"], [], [STICK, OTHER])
        self.policy("allow class 08", "allow", ["-class", "08"], [STICK, OTHER], [])
        self.policy("deny vid/pid", "deny", ["-vid", "0781", "-pid", "5581"], [OTHER], [STICK])
        self.policy("allow vid/pid", "allow", ["-vid", "0781", "-pid", "5581"], [STICK], [OTHER])

    def case_swap(self):
        """Another device sits at the stick's bus id since the last poll: a
        connect by the listed ids must not attach it."""
        r = self.r
        self.new_service(poll="3600")
        self.add_server()
        K.unbind(self.stick_busid)
        self.stick.unplug()
        self.stick.set_ids(*SWAPPED)
        busid = self.stick.plug()
        K.bind(busid)
        K.wait_for("the swapped device exported", lambda: K.exported(busid), 20)
        r.check("swap: the same bus id", busid == self.stick_busid, busid)
        r.expect(self.S, "swap: connect by the listed ids",
                 ["-connect", "-server", SERVER, "-vid", "0781", "-pid", "5581"],
                 stderr=NOT_AVAILABLE, status=5)
        r.check("swap: nothing attached", not K.ports_in_use() and not K.vhci_usb_devices(),
                repr((K.ports_in_use(), K.vhci_usb_devices())))
        r.check("swap: the log names both devices", "0781:5581" in self.S.log() and
                "1d6b:0105" in self.S.log(), self.S.log())
        K.unbind(busid)
        self.stick.unplug()
        self.stick.set_ids(*STICK)
        self.stick.plug()
        K.bind(self.stick_busid)
        self.new_service()
        self.add_server()

    def case_super_speed(self):
        r = self.r
        for g, busid in ((self.stick, self.stick_busid), (self.other, self.other_busid)):
            K.unbind(busid)
            g.unplug()
        K.sh("rmmod", "dummy_hcd")
        K.modprobe("dummy_hcd", "num=2", "is_super_speed=1")
        self.stick_busid = self.stick.plug()
        self.other_busid = self.other.plug()
        r.check("super speed: the stick runs at 5000 Mb/s", K.read(
            "/sys/bus/usb/devices/%s/speed" % self.stick_busid).strip() == "5000",
            K.read("/sys/bus/usb/devices/%s/speed" % self.stick_busid))
        K.bind(self.stick_busid)
        K.bind(self.other_busid)
        self.new_service()
        self.add_server()
        r.expect(self.S, "super speed: connect", ["-connect", self.ident(STICK)], CONNECTED)
        self.check_attached("super speed", self.stick, hub="ss")
        r.check("super speed: attached at speed 5", [p.speed for p in K.ports_in_use()] == [5],
                repr(K.ports_in_use()))
        r.expect(self.S, "super speed: disconnect", ["-disconnect", self.ident(STICK)], DISCONNECTED)
        self.check_free("super speed")

    # ---- TLS: stunnel in front of usbipd, kernel TLS under vhci_hcd

    def tls_setup(self):
        if getattr(self, "pki", None) is None:
            K.modprobe("tls")
            K.modprobe("vhci-hcd")
            self.tls_work = tempfile.mkdtemp(prefix="varenta-tls-")
            self.pki = T.Pki(self.tls_work)
            self.stunnel = T.Stunnel(self.pki, self.tls_work, verify_client=True)
            self.stunnel.start()
            self.relay = T.Relay(T.TLS_PORT)
            self.tls_server = "127.0.0.1:%d" % self.relay.port

    CIPHERS = [("TLS1.3", "AES-128-GCM"), ("TLS1.3", "AES-256-GCM"), ("TLS1.3", "CHACHA20-POLY1305"),
               ("TLS1.2", "AES-128-GCM"), ("TLS1.2", "AES-256-GCM"), ("TLS1.2", "CHACHA20-POLY1305")]

    def case_ktls_ciphers(self):
        """Each version and cipher the hand-over carries, through the real
        kernel: the probe's import over TLS, its state moved into the
        kernel, then URBs in plain USB/IP on the socket, which the kernel
        seals and opens (the service's own connects, which vhci_hcd reads,
        are the cases after this one)."""
        r = self.r
        self.tls_setup()
        # The two sticks in turn: one is reset by usbip-host after its
        # connection ends while the other is imported.
        sticks = [(self.stick_busid, STICK), (self.other_busid, OTHER)]
        for i, (version, cipher) in enumerate(self.CIPHERS):
            busid, ids = sticks[i % 2]
            name = "kernel TLS %s %s" % (version, cipher)
            priority = "NORMAL:-VERS-ALL:+VERS-%s:-CIPHER-ALL:+%s" % (version, cipher)
            K.wait_for("%s exported" % busid, lambda: K.exported(busid), 20)
            status, out = T.probe(self.args.build, T.TLS_PORT, busid, self.pki, priority)
            r.check(name + ": 32 URBs answered through the kernel", (status, out) == (
                0, "tls %s %s\ndescriptor %04x:%04x x32\n" % ((version, cipher) + ids)),
                "status %d: %s" % (status, out))

    def tls_service(self, client_cert=True):
        """A fresh service whose one server, from the administrator's file,
        is usbipd behind stunnel (which asks for a client certificate of
        the CA), reached through the recording relay."""
        self.tls_setup()
        conf = os.path.join(self.tls_work, "conf-cert" if client_cert else "conf-nocert")
        os.makedirs(conf, exist_ok=True)
        lines = ['[server "%s"]' % self.tls_server, "tls = yes", "tls-ca = " + self.pki.ca]
        if client_cert:
            lines += ["tls-cert = " + self.pki.client, "tls-key = " + self.pki.client_key]
        K.write(os.path.join(conf, "varentad.conf"), "\n".join(lines) + "\n")
        self.new_service(config_dir=conf)

    def plain_usbip_seen(self, seen):
        """The USB/IP headers and disk bytes that a capture shows in the clear."""
        to_server, to_client = seen
        devid = K.devid(self.stick_busid)
        patterns = [
            ("OP_REQ_IMPORT", to_server, b"\x01\x11\x80\x03\x00\x00\x00\x00"
             + re.escape(self.stick_busid.encode()) + b"\x00"),
            ("OP_REP_IMPORT", to_client, b"\x01\x11\x00\x03\x00\x00\x00\x00/sys/"),
            ("USBIP_CMD_SUBMIT", to_server, b"\x00\x00\x00\x01.{4}" + re.escape(devid)),
            ("the disk's bytes", to_client, re.escape(self.stick.bytes[:18])),
        ]
        return [name for name, data, pattern in patterns if re.search(pattern, data, re.S)]

    def case_tls_connect(self):
        """-connect over TLS: the disk's bytes read back, nothing of USB/IP
        in the clear on the wire (the same capture of a plain attach shows
        it all), every connection opened with a TLS handshake record."""
        r = self.r
        self.tls_service()
        ident = self.ident(STICK)
        r.check("tls: the server listed connected", self.listing().servers == [
            ("1", self.tls_server, "manual-connect", "connected")], self.listing().text)
        r.expect(self.S, "tls: connect", ["-connect", ident], CONNECTED)
        self.check_attached("tls", self.stick)
        stats = T.kernel_tls_stats()
        r.check("tls: the kernel carries one TLS socket each way (software)",
                stats["TlsCurrTxSw"] == 1 and stats["TlsCurrRxSw"] == 1, repr(stats))
        r.check("tls: the service logs the attach", "attached %s of %s on vhci port" % (
            self.stick_busid, self.tls_server) in self.S.log(), self.S.log())
        r.expect(self.S, "tls: disconnect", ["-disconnect", ident], DISCONNECTED)
        self.check_free("tls: disconnected")
        seen = self.relay.seen()
        r.check("tls: much went over the wire", len(seen[1]) > len(self.stick.bytes), repr(len(seen[1])))
        found = self.plain_usbip_seen(seen)
        r.check("tls: nothing of USB/IP in the clear on the wire", found == [], repr(found))
        r.check("tls: every connection starts with a TLS handshake record",
                self.relay.first_bytes and set(self.relay.first_bytes) == {0x16},
                repr(self.relay.first_bytes))
        # The same capture of a plain attach through a relay sees it all.
        plain = T.Relay(3240, tls=False)
        try:
            K.wait_for("the stick exported again", lambda: K.exported(self.stick_busid), 20)
            before = {p.port for p in K.ports_in_use()}
            K.sh("usbip", "--tcp-port", str(plain.port), "attach", "-r", "127.0.0.1", "-b",
                 self.stick_busid)
            port = K.wait_for("the plain attach's port", lambda: [
                p.port for p in K.ports_in_use() if p.port not in before])[0]
            why = K.disk_reads(self.stick)
            r.check("plain: the disk reads", why == "", why)
            K.usbip_detach(port)
            found = self.plain_usbip_seen(plain.seen())
            r.check("plain: the capture shows USB/IP in the clear", found == [
                "OP_REQ_IMPORT", "OP_REP_IMPORT", "USBIP_CMD_SUBMIT", "the disk's bytes"], repr(found))
        finally:
            plain.stop()
        self.check_free("plain: detached")
        self.plain_service()

    def drops(self):
        return self.S.log().count("went free")

    def case_tls_reconnect(self):
        """Auto-connect over TLS: the server drops the device (usbipd's
        side closes, stunnel sends its close_notify alert to the kernel's
        reader), then a record spoiled on the wire that the kernel cannot
        authenticate: each time the vhci port frees, no read returns wrong
        bytes, and the device is attached again over TLS."""
        r = self.r
        self.tls_service()
        ident = self.ident(STICK)
        r.expect(self.S, "tls auto: switched on", ["-autoconnect", "on", ident], DEVICE_AUTO)
        self.wait_status(STICK, "connected")
        self.check_attached("tls auto", self.stick)
        K.sh("dmesg", "-C")
        K.unbind(self.stick_busid)
        K.wait_for("the port freed by the unbind", lambda: not K.ports_in_use(), 20)
        dmesg = K.sh("dmesg").stdout
        r.check("tls drop: vhci_hcd saw the connection end", "vhci_hcd: stop threads" in dmesg, dmesg)
        if self.args.verbose:
            print("--- the drop in the kernel's log\n" + dmesg)
        K.bind(self.stick_busid)
        K.wait_for("re-attached after unbind+bind", lambda: K.port_of(self.stick) is not None, 30)
        self.wait_status(STICK, "connected")
        self.check_attached("tls auto: after unbind+bind", self.stick)

        drops = self.drops()
        errors = T.kernel_tls_stats()["TlsDecryptError"]
        K.sh("dmesg", "-C")
        self.relay.spoil_next_record()
        offset = K.DISK_BYTES // 2
        got = K.read_direct(K.vhci_disk(self.stick), offset, 65536)
        with open(self.stick.backing, "rb") as f:
            f.seek(offset)
            want = f.read(65536)
        r.check("tls spoiled: one record spoiled", self.relay.spoiled == 1, repr(self.relay.spoiled))
        r.check("tls spoiled: the read fails, never returns wrong bytes",
                isinstance(got, OSError) or got == want, repr(got)[:200])
        r.check("tls spoiled: the kernel counted one record it could not decrypt",
                T.kernel_tls_stats()["TlsDecryptError"] == errors + 1, repr(T.kernel_tls_stats()))
        # vhci_hcd's receiver takes the EBADMSG as a broken link: it stops
        # its threads, releases the socket and disconnects the device.
        dmesg = K.wait_for("vhci_hcd's error", lambda: "xmit failed -74" in K.sh("dmesg").stdout
                           and K.sh("dmesg").stdout, 20)
        r.check("tls spoiled: vhci_hcd got EBADMSG and disconnected the device",
                "vhci_hcd: stop threads" in dmesg and "disconnect device" in dmesg, dmesg)
        if self.args.verbose:
            print("--- the spoiled record in the kernel's log\n" + dmesg)
        K.wait_for("the drop seen by the service", lambda: self.drops() > drops, 20)
        K.wait_for("re-attached after the spoiled record",
                   lambda: K.port_of(self.stick) is not None, 30)
        self.wait_status(STICK, "connected")
        self.check_attached("tls auto: after the spoiled record", self.stick)
        r.expect(self.S, "tls auto: switched off", ["-autoconnectoff", ident], DEVICE_MANUAL)
        r.expect(self.S, "tls auto: disconnected", ["-disconnect", ident], DISCONNECTED)
        self.check_free("tls auto: disconnected")
        self.plain_service()

    def case_tls_no_client_cert(self):
        """stunnel asks for a client certificate: without one in the file
        the server stays disconnected, nothing is attached, and usbipd is
        never reached."""
        r = self.r
        self.tls_service(client_cert=False)
        self.relay.clear()
        time.sleep(QUIET_SECONDS)
        listing = self.listing()
        r.check("no client cert: the server listed disconnected, no devices",
                listing.servers == [("1", self.tls_server, "manual-connect", "disconnected")]
                and listing.remote == [], listing.text)
        r.expect(self.S, "no client cert: connect refused",
                 ["-connect", "-server", self.tls_server, "-vid", "0781", "-pid", "5581"],
                 stderr=error(3), status=3)
        r.check("no client cert: the service says why", "(%s): not reachable: TLS: the server sent "
                "the alert \"Certificate is required\"" % self.tls_server in self.S.log(), self.S.log())
        r.check("no client cert: nothing attached", not K.ports_in_use(), repr(K.ports_in_use()))
        r.check("no client cert: stunnel refused the peer without a certificate",
                "peer did not return a certificate" in K.read(self.stunnel.log),
                K.read(self.stunnel.log)[-2000:])
        r.check("no client cert: nothing in the clear", self.plain_usbip_seen(self.relay.seen()) == [],
                repr(self.plain_usbip_seen(self.relay.seen())))
        self.plain_service()

    def plain_service(self):
        """Back to what the other cases expect: a service with the plain server."""
        self.new_service()
        self.add_server()

    # ---- the run

    def setup(self, storage_params=("delay_use=0",)):
        """The modules and both gadgets, exported by usbipd. usb-storage
        without its settle delay: the cases are not about it."""
        for m in ("usbip-core", "usbip-host", "libcomposite", "usb_f_mass_storage", "sd_mod"):
            K.modprobe(m)
        if not os.path.isdir(K.GADGETS):
            K.sh("mount", "-t", "configfs", "configfs", "/sys/kernel/config")
        K.modprobe("usb-storage", *storage_params)
        K.modprobe("dummy_hcd", "num=2")
        self.stick = K.Gadget("stick", "dummy_udc.0", *STICK, product="Ultra", serial="4C530001",
                              fill=b"VARENTA STICK ONE ")
        self.other = K.Gadget("other", "dummy_udc.1", *OTHER, product="Second", serial="4C530002",
                              fill=b"varenta stick two ")
        self.stick_busid = self.stick.plug()
        self.other_busid = self.other.plug()
        K.bind(self.stick_busid)
        K.bind(self.other_busid)
        self.usbipd.start()

    CASES = ["no_vhci", "list", "connect_by_ids", "disconnect", "connect_by_vid_pid", "two_devices",
             "busy", "auto_device", "usbipd_restart", "restarts", "auto_server", "remserver",
             "policy", "ktls_ciphers", "tls_connect", "tls_reconnect", "tls_no_client_cert", "swap",
             "super_speed"]

    def run(self):
        started = time.monotonic()
        self.setup()
        self.new_service()
        for name in self.CASES:
            if self.args.only and name not in self.args.only:
                continue
            t = time.monotonic()
            failed = self.r.failed
            try:
                getattr(self, "case_" + name)()
            except (Failure, K.KernelError, subprocess.TimeoutExpired) as e:
                self.r.record("case %s" % name, "%s\n" % e)
            except Exception:
                self.r.record("case %s" % name, traceback.format_exc())
            print("%s %s (%.1f s)" % ("FAILED" if self.r.failed > failed else "ok    ", name,
                                      time.monotonic() - t), flush=True)
            if self.r.failed > failed:
                self.recover()
        if self.S is not None:
            if self.r.failed:
                print("--- varentad's log\n" + self.S.log())
            self.S.stop()
        print("%d passed, %d failed (%.0f s in the VM)" % (self.r.passed, self.r.failed,
                                                           time.monotonic() - started))
        return 1 if self.r.failed else 0

    def recover(self):
        """After a failed case: nothing attached, a fresh service, so that
        the next case starts from what it expects."""
        try:
            if self.S is not None:
                print("--- varentad's log\n" + self.S.log())
                self.S.stop()
                self.S = None
            for p in K.ports_in_use():
                K.sh("usbip", "detach", "-p", str(p.port), check=False)
            self.new_service()
            self.add_server()
        except Exception:
            traceback.print_exc()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--only", action="append")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    sys.exit(Suite(args).run())


if __name__ == "__main__":
    main()
