#!/usr/bin/env python3
"""Runs the real varentash against the real varentad.

    service_e2e.py --shell PATH --service PATH --sysfs DIR [--only PART] [-v]

Parts, in order, each against a service with fresh directories of its own:

  actions   every action of the shell as shipped (the backend that keeps
            servers disconnected): servers, the exclusion list, auto-connect,
            the client-side policy, the listings, their refusals; then the
            service is stopped and started again and nothing acknowledged is
            lost, identifiers kept
  devices   connect, disconnect, exclusion and auto-connect on remote devices,
            with the stand-in backend (--fake-backend) that lists two devices
            per server; again across a restart
  access    a user outside the service's group is refused every change
            with "This function is disabled by administrator" and status 5,
            and can still list
  bad       malformed requests and handshakes (a forged process id among
            them), each followed by a normal request that must still succeed
            and an unchanged state
  load      many shells at once adding, removing and listing for a bounded
            time: every request answered, none refused, the final state
            exactly the acknowledged changes
  hotplug   local devices plugged out and in (in a copy of the demo sysfs
            tree) show in the next listing, identifiers kept
  startup   a damaged state file stops the start with Error0/Error1 written
            and the file untouched; a later good start removes them; a second
            instance is refused while the first serves, before it does
            anything the first would notice
  admin     --version, --check-config, the configuration files at start,
            SIGHUP reloading them, a bad file at reload keeping the running
            configuration
  priorities  the lines' syslog priorities under the journal, --log-level

The run ends with "N passed, M failed" and a non-zero status on any failure.
"""

import argparse
import concurrent.futures
import difflib
import json
import os
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from texts import MESSAGES, error, report, success  # noqa: E402

PIPE_NAME = "7C5E2A19-6F4D-4e83-B0E6-3D9A51F2C807"
KEY = ("HKEY_LOCAL_MACHINE", "Software", "Kestrane LLC", "Varenta Client", "6.0")
READY_SECONDS = 10

LIST_HEAD = (b"\n================= VARENTA OPERATION SUCCESSFUL ===============\n\n"
             b"List of local USB devices:\n\n")
SERVERS_HEAD = b"List of USB Servers and remote devices:\n\n"
LIST_TAIL = b"===================== ======================= ===================\n\n"

KEYBOARD = (b"   1: Logitech USB Keyboard USB Human Interface Device - Keyboard\n"
            b"      Vid: 046d   Pid: c31c   Port: 1-1\n"
            b"      Status: plugged\n\n")


def stick(status=b"plugged"):
    return (b"   2: SanDisk Ultra Fit USB Mass Storage Device (s/n: 4C530001230815115083)\n"
            b"      Vid: 0781   Pid: 5583   Port: 1-2\n"
            b"      Status: " + status + b"\n\n")


def server(ident, address, mode=b"manual-connect", status=b"disconnected", devices=b""):
    line = b"   %d: USB server at %s\n      Mode: %s   Status: %s\n" % (ident, address, mode, status)
    return line + (devices if devices else b"\n")


def listing(local, servers):
    return LIST_HEAD + local + SERVERS_HEAD + servers + LIST_TAIL


class Failure(Exception):
    pass


def diff(what, want, got):
    lines = difflib.unified_diff(want.decode("latin-1").splitlines(True),
                                 got.decode("latin-1").splitlines(True),
                                 "expected " + what, "actual " + what)
    return "".join(lines) or "%s: %r != %r\n" % (what, want, got)


class Service:
    """One varentad with directories of its own, started and stopped at will."""

    def __init__(self, binary, sysfs, group, extra=(), journal=False):
        self.binary = binary
        # Log as under systemd: standard error is the stream JOURNAL_STREAM
        # names, so lines carry their priorities.
        self.journal = journal
        self.sysfs = sysfs
        self.group = group
        self.extra = list(extra)
        self.work = tempfile.mkdtemp(prefix="varenta-svc-e2e-")
        # Other users (the outsider's shell) must reach the pipe below it.
        os.chmod(self.work, 0o755)
        self.pipe_dir = os.path.join(self.work, "pipe")
        self.registry_dir = os.path.join(self.work, "registry")
        self.state_dir = os.path.join(self.work, "state")
        self.log_path = os.path.join(self.work, "varentad.log")
        self.proc = None
        self.log_start = 0
        env = {k: v for k, v in os.environ.items() if not k.startswith("VARENTA_")}
        env["VARENTA_PIPE_DIR"] = self.pipe_dir
        env["VARENTA_REGISTRY_DIR"] = self.registry_dir
        # Never the machine's own /etc/varenta.
        self.config_dir = os.path.join(self.work, "conf")
        env["VARENTA_CONFIG_DIR"] = self.config_dir
        env.pop("JOURNAL_STREAM", None)
        self.env = env

    def start(self, wait=True):
        self.log_start = len(self.log())
        log = open(self.log_path, "ab")
        env = dict(self.env)
        if self.journal:
            st = os.fstat(log.fileno())
            env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
        self.proc = subprocess.Popen(
            [self.binary, "--state-dir", self.state_dir, "--sysfs", self.sysfs,
             "--group", self.group] + self.extra,
            env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        if wait:
            self.wait_ready()

    def wait_ready(self):
        deadline = time.monotonic() + READY_SECONDS
        path = os.path.join(self.pipe_dir, PIPE_NAME)
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failure("varentad ended with %s before it was ready:\n%s"
                              % (self.proc.returncode, self.log()))
            ready = "<6>ready\n" if self.journal else "varentad: ready\n"
            if ready in self.log()[self.log_start:] and os.path.exists(path):
                return
            time.sleep(0.02)
        raise Failure("varentad not ready within %d s:\n%s" % (READY_SECONDS, self.log()))

    def stop(self):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("varentad did not stop on SIGTERM")
        self.proc = None
        return status

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def state(self):
        with open(os.path.join(self.state_dir, "config.json")) as f:
            return json.load(f)

    def registry_value(self, name):
        path = os.path.join(self.registry_dir, *KEY, name)
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return None

    def cleanup(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.work, ignore_errors=True)


class Runner:
    def __init__(self, shell, verbose):
        self.shell = shell
        self.verbose = verbose
        self.passed = 0
        self.failed = 0

    def run_shell(self, service, args, user=None, timeout=20):
        command = [self.shell] + list(args)
        if user is not None:
            command = ["setpriv", "--reuid=" + user, "--regid=" + user_group(user),
                       "--clear-groups"] + command
        proc = subprocess.run(command, env=service.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout, cwd="/")
        return proc.stdout, proc.stderr, proc.returncode

    def expect(self, service, name, args, stdout=b"", stderr=b"", status=0, user=None):
        got = self.run_shell(service, args, user)
        problems = ""
        if got[0] != stdout:
            problems += diff("stdout", stdout, got[0])
        if got[1] != stderr:
            problems += diff("stderr", stderr, got[1])
        if got[2] != status:
            problems += "status: expected %d, got %d\n" % (status, got[2])
        self.record(name, problems)

    def check(self, name, ok, explanation=""):
        self.record(name, "" if ok else (explanation or "check failed") + "\n")

    def record(self, name, problems):
        if problems:
            self.failed += 1
            print("FAIL " + name)
            sys.stdout.write(problems)
        else:
            self.passed += 1
            if self.verbose:
                print("ok   " + name)


def user_group(user):
    import grp
    return grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name


def own_group():
    import grp
    return grp.getgrgid(os.getgid()).gr_name


ADDED = success(b"USB server has been added\n")
REMOVED = success(b"USB server has been removed\n")
EXCLUDED = success(b"Device has been added to exclusion list\n")
INCLUDED = success(b"Device has been removed from exclusion list\n")
SERVER_AUTO = success(b"Server switched to auto-connect mode\n")
SERVER_MANUAL = success(b"Server switched to manual-connect mode\n")
DEVICE_AUTO = success(b"Device switched to auto-connect mode\n")
DEVICE_MANUAL = success(b"Device switched to manual-connect mode\n")
RULE_ADDED = success(b"Device Policy rule has been added\n")
RULE_REMOVED = success(b"Device Policy rule has been removed\n")
MODE_CHANGED = success(b"Device Policy mode has been changed\n")
DENIED = b"This function is disabled by administrator\n"

POLICY_HEAD = (b"\n================= VARENTA OPERATION SUCCESSFUL ===============\n\n"
               b"List of Device Policy\n\n")
POLICY_TAIL = b"===================== ======================= ===================\n"
PAIR_RULE = b"   0: VendorID: 0441 ProductID: 0012\n      Vid: 0441      Pid: 0012\t\n\n"
PRINTER_RULE = b"   1: Class: 07\n      Class: 07\t\n\n"


def policy_listing(mode_word, rules):
    mode = (b"on USB Client %s connecting USB device that meet the rules of the list below only:\n\n"
            % mode_word) if rules else b""
    return POLICY_HEAD + mode + rules + b"\n" + POLICY_TAIL


def part_actions(r, service):
    """Every action as shipped, then a restart."""
    S = service
    r.expect(S, "actions: empty listing", ["-list"], listing(KEYBOARD + stick(), b""))
    r.expect(S, "actions: add server", ["-addserver", "192.168.0.10:32032"], ADDED)
    r.expect(S, "actions: add server by name", ["-a", "usbhub.lab:32032"], ADDED)
    r.expect(S, "actions: add server again refused", ["-addserver", "192.168.0.10:32032"],
             stderr=error(13, report(183, (41 << 16) | 13)), status=5)
    r.expect(S, "actions: add server with port 0, the shell's own refusal", ["-addserver", "10.1.1.1:0"],
             stderr=error(11), status=1)
    r.expect(S, "actions: third server", ["-addserver", "10.0.0.3:7575"], ADDED)
    r.expect(S, "actions: remove server by address", ["-remserver", "10.0.0.3:7575"], REMOVED)
    r.expect(S, "actions: remove unknown server", ["-remserver", "3"],
             stderr=error(14, b"Selected device is not found. Please try again. Error: 0x2 at 0x290015\n"),
             status=5)
    r.expect(S, "actions: exclude local device", ["-addexclude", "2"], EXCLUDED)
    r.expect(S, "actions: exclude it again", ["-addexclude", "2"],
             stderr=error(7, b"Selected device is already in exclusion list\n"), status=5)
    r.expect(S, "actions: exclude and include another", ["-addexclude", "1"], EXCLUDED)
    r.expect(S, "actions: include it", ["-remexclude", "1"], INCLUDED)
    r.expect(S, "actions: include it again", ["-remexclude", "1"],
             stderr=error(6, b"Selected device is not in exclusion list\n"), status=5)
    r.expect(S, "actions: server auto-connect on", ["-autoconnect", "on", "2"], SERVER_AUTO)
    r.expect(S, "actions: server auto-connect off", ["-autoconnectoff", "2"], SERVER_MANUAL)
    r.expect(S, "actions: server auto-connect on again", ["-autoconnecton", "1"], SERVER_AUTO)
    r.expect(S, "actions: connect a device the server does not list", ["-connect", "1-7"],
             stderr=error(17, b"Selected server is not found. Please try again.\n"), status=5)
    r.expect(S, "actions: add policy rule", ["-addrule", "usbclient", "-vid", "0441", "-pid", "0012"],
             RULE_ADDED)
    r.expect(S, "actions: add second rule", ["-addrule", "usbclient", "-class", "7"], RULE_ADDED)
    r.expect(S, "actions: policy mode allow", ["-setpolicymode", "usbclient", "allow"], MODE_CHANGED)
    r.expect(S, "actions: policy listing", ["-list", "devicepolicy"],
             policy_listing(b"allow", PAIR_RULE + PRINTER_RULE))
    r.expect(S, "actions: remove the printer rule", ["-remrule", "usbclient", "-class", "7"], RULE_REMOVED)
    want = listing(KEYBOARD + stick(b"plugged, in exclusion list"),
                   server(1, b"192.168.0.10:32032", b"auto-connect  ") + server(2, b"usbhub.lab:32032"))
    r.expect(S, "actions: listing", ["-list"], want)
    policy_now = policy_listing(b"allow", PAIR_RULE)
    r.expect(S, "actions: policy after the removal", ["-list", "devicepolicy"], policy_now)

    status = S.stop()
    r.check("actions: clean stop", status == 0, "status %s" % status)
    r.check("actions: stop logged", "varentad: stopped\n" in S.log())
    S.start()
    r.expect(S, "actions: listing after a restart", ["-list"], want)
    r.expect(S, "actions: policy after a restart", ["-list", "devicepolicy"], policy_now)
    r.expect(S, "actions: new server after a restart gets a new identifier",
             ["-addserver", "10.9.9.9:1"], ADDED)
    state = S.state()
    r.check("actions: identifiers never reused",
            [s["id"] for s in state["servers"]] == [1, 2, 4],
            "servers %r" % state["servers"])


FAKE_DEVICES = "devices 2\n"


def device_lines(ident, name, pid, mode, status, last):
    lead, pad = (b"   `-", b"     ") if last else (b"   |-", b"   | ")
    return (b"   |\n" + lead + b"   %d: %s\n" % (ident, name)
            + pad + b"      Vid: 1d6b   Pid: %04x   Port: 1-%d\n" % (pid, pid)
            + pad + b"      Mode: %s   Status: %s\n" % (mode, status))


def remote_server(ident, address, devices):
    return (b"   %d: USB server at %s\n      Mode: manual-connect   Status: connected\n" % (ident, address)
            + devices + b"\n")


# The remote device on port 1-1 as listed once polled: the local keyboard
# is on 1-1 too, and the stick on 1-2; the remote 1-2, remembered for its
# settings, is listed before the poll after a restart.
REMOTE_1_1 = b"Vid: 1d6b   Pid: 0001   Port: 1-1\n"
HUB1 = b"Linux Foundation 1.1 root hub USB Mass Storage Device"
HUB2 = b"Linux Foundation 2.0 root hub USB Mass Storage Device"


def part_devices(r, service):
    S = service
    r.expect(S, "devices: add server", ["-addserver", "10.0.0.1:32032"], ADDED)
    # The stand-in backend polls the new server once, from its own thread.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and REMOTE_1_1 not in r.run_shell(S, ["-list"])[0]:
        time.sleep(0.05)
    r.expect(S, "devices: connect", ["-connect", "1-3"], success(b"USB device connected\n"))
    r.expect(S, "devices: connect again", ["-connect", "1-3"],
             stderr=error(17, b"Selected device is already connected\n"), status=5)
    r.expect(S, "devices: connect by vid and pid",
             ["-connect", "-server", "10.0.0.1:32032", "-vid", "1d6b", "-pid", "0002"],
             success(b"USB device connected\n"))
    r.expect(S, "devices: disconnect", ["-disconnect", "1-4"], success(b"USB device disconnected\n"))
    r.expect(S, "devices: disconnect again", ["-disconnect", "1-4"],
             stderr=error(18, b"Selected device is not currently connected\n"), status=5)
    r.expect(S, "devices: exclude remote device", ["-addexclude", "1-4"], EXCLUDED)
    r.expect(S, "devices: device auto-connect on", ["-autoconnect", "on", "1-4"], DEVICE_AUTO)
    r.expect(S, "devices: device auto-connect on, other", ["-autoconnecton", "1-3"], DEVICE_AUTO)
    r.expect(S, "devices: device auto-connect off", ["-autoconnectoff", "1-3"], DEVICE_MANUAL)
    want = listing(KEYBOARD + stick(), remote_server(1, b"10.0.0.1:32032",
        device_lines(3, HUB1, 1, b"manual-connect", b"connected", False)
        + device_lines(4, HUB2, 2, b"auto-connect  ", b"available for connection, in exclusion list", True)))
    r.expect(S, "devices: listing", ["-list"], want)
    r.expect(S, "devices: deny policy", ["-setpolicymode", "usbclient", "deny"], MODE_CHANGED)
    r.expect(S, "devices: deny rule", ["-addrule", "usbclient", "-vid", "1d6b", "-pid", "0002"], RULE_ADDED)
    r.expect(S, "devices: connect denied by policy", ["-connect", "1-4"],
             stderr=error(17, b"Connecting denied by Device Policy\n"), status=5)

    S.stop()
    S.start()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and REMOTE_1_1 not in r.run_shell(S, ["-list"])[0]:
        time.sleep(0.05)
    # The stand-in attaches nothing for real, so after a restart the device
    # is available again; identifiers and settings are what was saved.
    want_after = listing(KEYBOARD + stick(), remote_server(1, b"10.0.0.1:32032",
        device_lines(3, HUB1, 1, b"manual-connect", b"available for connection", False)
        + device_lines(4, HUB2, 2, b"auto-connect  ", b"available for connection, in exclusion list", True)))
    r.expect(S, "devices: listing after a restart", ["-list"], want_after)
    r.expect(S, "devices: policy kept across the restart", ["-connect", "1-4"],
             stderr=error(17, b"Connecting denied by Device Policy\n"), status=5)
    r.expect(S, "devices: remove server with a device connected",
             ["-connect", "1-3"], success(b"USB device connected\n"))
    r.expect(S, "devices: remove it", ["-remserver", "1"], REMOVED)
    r.expect(S, "devices: nothing left", ["-list"], listing(KEYBOARD + stick(), b""))


def part_access(r, service):
    S = service
    outsider = "nobody"
    if os.getuid() != 0:
        # Running a shell as another user takes root; CI runs as root.
        print("SKIP access: run as root to check the access rules")
        return
    r.expect(S, "access: member adds a server", ["-addserver", "10.0.0.1:32032"], ADDED)
    r.expect(S, "access: member excludes a device", ["-addexclude", "1"], EXCLUDED)
    refused = [
        ("add server", ["-addserver", "10.0.0.2:1"], 13),
        ("remove server", ["-remserver", "1"], 14),
        ("exclude", ["-addexclude", "2"], 7),
        ("include", ["-remexclude", "1"], 6),
        ("auto-connect", ["-autoconnect", "on", "1"], 15),
        ("connect", ["-connect", "1-5"], 17),
        ("disconnect", ["-disconnect", "1-5"], 18),
        ("policy rule", ["-addrule", "usbclient", "-class", "7"], 28),
        ("policy mode", ["-setpolicymode", "usbclient", "deny"], 32),
    ]
    before = S.state()
    for name, args, message in refused:
        r.expect(S, "access: outsider refused: " + name, args, stderr=error(message, DENIED),
                 status=5, user=outsider)
    r.check("access: nothing changed", S.state() == before)
    r.expect(S, "access: outsider lists", ["-list"],
             listing(KEYBOARD.replace(b"plugged\n", b"plugged, in exclusion list\n") + stick(),
                     server(1, b"10.0.0.1:32032")), user=outsider)
    r.expect(S, "access: outsider reads the policy", ["-list", "devicepolicy"],
             policy_listing(b"deny", b""), user=outsider)
    r.check("access: refusals logged",
            S.log().count("may not change the configuration") == len(refused), S.log())


# ---- Bad input: raw connections ------------------------------------------------


def word(n):
    return struct.pack("<I", n)


class Raw:
    """One connection to the service, speaking bytes."""

    def __init__(self, service):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(12)
        self.sock.connect(os.path.join(service.pipe_dir, PIPE_NAME))

    def handshake(self, pid=None, session=None):
        self.sock.sendall(word(3))
        request = self.recv(4)
        pid = os.getpid() if pid is None else pid
        session = os.getsid(0) if session is None else session
        self.sock.sendall(word(session) + word(pid))
        return request

    def recv(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def closed_by_service(self):
        """True when the service closed without sending anything more."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def text(s):
    return word(len(s)) + s


def bad_cases():
    """(name, how the connection goes) -> True when the service behaved."""

    def after_handshake(payload, then_close=False):
        def run(c):
            if c.handshake() != word(3):
                return False
            c.sock.sendall(payload)
            if then_close:
                return True
            return c.closed_by_service()
        return run

    def wrong_offer(c):
        c.sock.sendall(word(1))
        return c.recv(4) == word(0x80000000) and c.closed_by_service()

    def forged(field):
        def run(c):
            if field == "pid":
                c.handshake(pid=os.getpid() + 1)
            else:
                c.handshake(session=os.getsid(0) + 1)
            try:
                c.sock.sendall(word(0x3007))
            except (BrokenPipeError, ConnectionResetError):
                return True  # closed already
            return c.closed_by_service()
        return run

    def stall(c):
        c.handshake()
        c.sock.sendall(word(0x2001) + b"\x05\x00")
        start = time.monotonic()
        closed = c.closed_by_service()
        return closed and 4 <= time.monotonic() - start <= 11

    def policy_answered_with_7(c):
        c.handshake()
        c.sock.sendall(word(0x300B) + b"\x01")
        head = c.recv(5)
        c.sock.sendall(word(7))
        return head == b"\x00" + word(0) and c.closed_by_service()

    def trickles(c):
        # A byte every half second of a request that needs 200 of them: the
        # whole request has 10 s from the connect, however it trickles.
        c.handshake()
        payload = word(0x2001) + text(b"h" * 200)
        start = time.monotonic()
        c.sock.settimeout(0.5)
        for byte in payload:
            try:
                c.sock.sendall(bytes([byte]))
                if c.sock.recv(1) == b"":
                    break
            except socket.timeout:
                continue
            except (BrokenPipeError, ConnectionResetError):
                break
            if time.monotonic() - start > 15:
                return False
        return 9 <= time.monotonic() - start <= 12

    def closed_mid_reply(c):
        c.handshake()
        c.sock.sendall(word(0x1002))
        # Gone before reading a byte of the snapshot.
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return True

    rule_head = word(0) + b"\x00" * 7
    return [
        ("unknown command code", after_handshake(word(0x4242))),
        ("short field, then gone", after_handshake(word(0x2002) + b"\x01\x00", then_close=True)),
        ("address over 255 bytes", after_handshake(word(0x2001) + text(b"a" * 256) + b"\x01\x00" + word(0))),
        ("event name over 1024 bytes", after_handshake(word(0x3008) + word(1025))),
        ("rule count over 65535", after_handshake(word(0x300C) + b"\x01\x01" + word(65536))),
        ("rule text over 1024 bytes", after_handshake(word(0x300C) + b"\x01\x01" + word(1) + rule_head
                                                      + word(0) + word(0) + word(1025))),
        ("policy read answered with 7", policy_answered_with_7),
        ("policy side 9", after_handshake(word(0x300B) + b"\x09")),
        ("wrong offer word", wrong_offer),
        ("forged process id", forged("pid")),
        ("forged session id", forged("session")),
        ("stalls mid-request", stall),
        ("trickles a byte at a time", trickles),
        ("closes mid-reply", closed_mid_reply),
    ]


def part_bad(r, service):
    S = service
    r.expect(S, "bad: a server to keep", ["-addserver", "10.0.0.1:32032"], ADDED)
    normal = listing(KEYBOARD + stick(), server(1, b"10.0.0.1:32032"))
    before = S.state()
    for name, run in bad_cases():
        c = Raw(S)
        try:
            behaved = run(c)
        finally:
            c.close()
        r.check("bad: " + name, behaved, "the service did not close the connection as it should")
        r.expect(S, "bad: normal request after: " + name, ["-list"], normal)
    r.check("bad: state unchanged", S.state() == before)
    log = S.log()
    for needle in ("unknown command code 0x00004242", "address of 256 bytes", "1025 bytes",
                   "65536 rules", "claimed pid", "offer word 1", "instead of 0 or 1"):
        r.check("bad: logged: " + needle, needle in log, log)
    r.expect(S, "bad: a change still goes through", ["-addserver", "10.0.0.2:32032"], ADDED)


# ---- Load ----------------------------------------------------------------------

LOAD_CLIENTS = 32
LOAD_SECONDS = 6


def part_load(r, service):
    S = service
    stop_at = time.monotonic() + LOAD_SECONDS
    lock = threading.Lock()
    acknowledged = set()
    problems = []

    def client(n):
        made = 0
        while time.monotonic() < stop_at:
            address = "10.%d.%d.%d:32032" % (n, made // 250, made % 250 + 1)
            out, err, status = r.run_shell(S, ["-addserver", address])
            if status != 0 or out != ADDED:
                problems.append("client %d: add %s: %d %r" % (n, address, status, err))
                return
            with lock:
                acknowledged.add(address)
            out, err, status = r.run_shell(S, ["-list"])
            if status != 0 or address.encode() not in out:
                problems.append("client %d: its server %s missing from the listing" % (n, address))
                return
            # Every third server goes again.
            if made % 3 == 2:
                out, err, status = r.run_shell(S, ["-remserver", address])
                if status != 0:
                    problems.append("client %d: remove %s: %d %r" % (n, address, status, err))
                    return
                with lock:
                    acknowledged.discard(address)
            made += 1
        return made

    with concurrent.futures.ThreadPoolExecutor(LOAD_CLIENTS) as pool:
        made = list(pool.map(client, range(1, LOAD_CLIENTS + 1)))
    r.check("load: every request answered and done", not problems, "\n".join(problems[:10]))
    r.check("load: each client made changes", all(m for m in made), "per client: %r" % made)
    stored = {"%s:%d" % (s["address"], s["port"]) for s in S.state()["servers"]}
    r.check("load: the file holds exactly the acknowledged changes", stored == acknowledged,
            "missing %r, extra %r" % (sorted(acknowledged - stored)[:5], sorted(stored - acknowledged)[:5]))
    out = r.run_shell(S, ["-list"])[0]
    listed = {line.split(b" at ")[1].decode() for line in out.splitlines() if b"USB server at" in line}
    r.check("load: the listing shows exactly the acknowledged changes", listed == acknowledged,
            "missing %r, extra %r" % (sorted(acknowledged - listed)[:5], sorted(listed - acknowledged)[:5]))
    S.stop()
    S.start()
    stored = {"%s:%d" % (s["address"], s["port"]) for s in S.state()["servers"]}
    r.check("load: all of it after a restart", stored == acknowledged)
    if r.verbose:
        print("     load: %d changes by %d clients in %d s" % (sum(made), LOAD_CLIENTS, LOAD_SECONDS))


# ---- Start-up ------------------------------------------------------------------


def part_startup(r, service):
    S = service
    S.start()
    r.expect(S, "startup: a change", ["-addserver", "10.0.0.1:32032"], ADDED)
    S.stop()
    path = os.path.join(S.state_dir, "config.json")
    with open(path, "r+b") as f:
        good = f.read()
        f.seek(0)
        f.write(b"{ damaged")
        f.truncate()
    S.start(wait=False)
    status = S.proc.wait(timeout=10)
    S.proc = None
    # 2: the administrator must mend it; starting again cannot help.
    r.check("startup: a damaged file stops the start", status == 2, "status %s" % status)
    with open(path, "rb") as f:
        r.check("startup: the damaged file is left untouched", f.read() == b"{ damaged")
    r.check("startup: Error0 written", S.registry_value("Error0") == word(13),
            repr(S.registry_value("Error0")))
    r.check("startup: Error1 written", S.registry_value("Error1") == word((43 << 16) | 10),
            repr(S.registry_value("Error1")))
    r.check("startup: the reason logged, once", "cannot serve" in S.log()
            and S.log().count("left as it is") == 1, S.log())
    # What the shell then says: the service's own error values.
    r.expect(S, "startup: the shell explains the failure", ["-list"],
             stderr=error(2, report(13, (43 << 16) | 10)), status=2)
    with open(path, "wb") as f:
        f.write(good)
    S.start()
    r.check("startup: a good start removes the error values",
            S.registry_value("Error0") is None and S.registry_value("Error1") is None)
    sock = os.stat(os.path.join(S.pipe_dir, PIPE_NAME))
    r.check("startup: any local user may connect (socket 0666, directory 0755)",
            sock.st_mode & 0o777 == 0o666 and os.stat(S.pipe_dir).st_mode & 0o777 == 0o755,
            "socket %o, directory %o" % (sock.st_mode & 0o777, os.stat(S.pipe_dir).st_mode & 0o777))
    first_log = S.log()
    second = subprocess.run(
        [S.binary, "--state-dir", S.state_dir, "--sysfs", S.sysfs, "--group", S.group],
        env=S.env, capture_output=True, timeout=10)
    r.check("startup: a second instance is refused", second.returncode == 1
            and b"another instance serves" in second.stderr, second.stderr.decode("latin-1"))
    # Refused before it loads, polls, attaches or probes the first's socket.
    r.check("startup: ... before it does anything", second.stderr.count(b"\n") == 2
            and b"configuration loaded" not in second.stderr, second.stderr.decode("latin-1"))
    time.sleep(0.2)
    # The first goes on polling meanwhile; only lines naming a client
    # would be the second's probes.
    later = S.log()[len(first_log):]
    r.check("startup: ... and the first's log is as it was",
            S.log().startswith(first_log) and "uid " not in later, later)
    r.expect(S, "startup: the first still serves", ["-list"],
             listing(KEYBOARD + stick(), server(1, b"10.0.0.1:32032")))
    S.stop()
    # A socket left by a service that died is replaced.
    S.start()
    S.proc.kill()
    S.proc.wait()
    S.proc = None
    S.start()
    r.expect(S, "startup: a dead service's socket is replaced", ["-list"],
             listing(KEYBOARD + stick(), server(1, b"10.0.0.1:32032")))
    S.stop()
    # Something that is not a socket where the socket goes is left alone.
    with open(os.path.join(S.pipe_dir, PIPE_NAME), "w") as f:
        f.write("not a socket")
    S.start(wait=False)
    status = S.proc.wait(timeout=10)
    S.proc = None
    r.check("startup: a pipe that cannot be bound stops the start", status == 1, "status %s" % status)
    r.check("startup: ... with its error values", S.registry_value("Error0") == word(183)
            and S.registry_value("Error1") == word((43 << 16) | 11),
            "%r %r" % (S.registry_value("Error0"), S.registry_value("Error1")))
    with open(os.path.join(S.pipe_dir, PIPE_NAME)) as f:
        r.check("startup: ... and the file there untouched", f.read() == "not a socket")
    # A pipe folder that cannot be made, a file standing where a folder of
    # its path should be, is Win32's "path not found".
    blocker = os.path.join(S.work, "not-a-folder")
    with open(blocker, "w") as f:
        f.write("")
    blocked = subprocess.run(
        [S.binary, "--state-dir", S.state_dir, "--sysfs", S.sysfs, "--group", S.group,
         "--pipe-dir", os.path.join(blocker, "pipe")],
        env=S.env, capture_output=True, timeout=10)
    r.check("startup: a pipe folder under a file stops the start with path not found",
            blocked.returncode == 1 and S.registry_value("Error0") == word(3)
            and S.registry_value("Error1") == word((43 << 16) | 11),
            "status %s, %r %r" % (blocked.returncode, S.registry_value("Error0"),
                                  S.registry_value("Error1")))
    os.unlink(blocker)
    bad = subprocess.run([S.binary, "--poll", "0"], env=S.env, capture_output=True, timeout=10)
    r.check("startup: a bad value exits with status 2", bad.returncode == 2
            and bad.stderr == b"varentad: --poll: '0' is not a number of seconds from 1 to 86400\n",
            repr(bad))
    nogroup = subprocess.run([S.binary, "--group", "no-such-group-here"], env=S.env,
                             capture_output=True, timeout=10)
    r.check("startup: an unknown group exits with status 2", nogroup.returncode == 2, repr(nogroup))
    if os.getuid() == 0:
        startup_denied_state_file(r, S)


def startup_denied_state_file(r, S):
    """A state file the service may not read is access denied (5), not
    invalid data (13): run as nobody, whose directories they are, with
    root's file of mode 0600."""
    base = os.path.join(S.work, "nobody")
    dirs = {name: os.path.join(base, name) for name in ("state", "pipe", "registry")}
    os.makedirs(base)
    os.chmod(base, 0o755)
    nobody = pwd.getpwnam("nobody")
    for path in dirs.values():
        os.makedirs(path)
        os.chmod(path, 0o755)
        os.chown(path, nobody.pw_uid, nobody.pw_gid)
    state_file = os.path.join(dirs["state"], "config.json")
    shutil.copy(os.path.join(S.state_dir, "config.json"), state_file)
    os.chmod(state_file, 0o600)
    env = dict(S.env, VARENTA_PIPE_DIR=dirs["pipe"], VARENTA_REGISTRY_DIR=dirs["registry"])
    got = subprocess.run(
        ["setpriv", "--reuid=nobody", "--regid=" + user_group("nobody"), "--clear-groups",
         S.binary, "--state-dir", dirs["state"], "--sysfs", S.sysfs, "--group", user_group("nobody")],
        env=env, capture_output=True, timeout=10, cwd="/")
    error0 = os.path.join(dirs["registry"], *KEY, "Error0")
    value = open(error0, "rb").read() if os.path.exists(error0) else None
    r.check("startup: an unreadable state file is access denied (5), status 2",
            got.returncode == 2 and value == word(5) and b"(Permission denied)" in got.stderr,
            "status %s, Error0 %r, %s" % (got.returncode, value, got.stderr.decode("latin-1")))


def part_hotplug(r, service):
    """Local devices plugged out and in show in the next listing, without a
    restart, and keep their identifiers."""
    S = service
    links = os.path.join(S.sysfs, "bus", "usb", "devices")
    parked = os.path.join(S.work, "parked")
    os.makedirs(parked)

    def move(name, src, dst):
        os.rename(os.path.join(src, name), os.path.join(dst, name))

    def until(want):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and r.run_shell(S, ["-list"])[0] != want:
            time.sleep(0.1)

    only_keyboard = listing(KEYBOARD, b"")
    for name in ("1-2", "1-2:1.0"):
        move(name, links, parked)
    until(only_keyboard)
    r.expect(S, "hotplug: unplugged device gone from the listing", ["-list"], only_keyboard)
    for name in ("1-2", "1-2:1.0"):
        move(name, parked, links)
    until(listing(KEYBOARD + stick(), b""))
    r.expect(S, "hotplug: plugged in again, same identifier", ["-list"], listing(KEYBOARD + stick(), b""))
    r.expect(S, "hotplug: exclude it", ["-addexclude", "2"], EXCLUDED)
    for name in ("1-2", "1-2:1.0"):
        move(name, links, parked)
    remembered = listing(KEYBOARD + stick(b"not plugged, in exclusion list").replace(
        b"SanDisk Ultra Fit USB Mass Storage Device", b"SanDisk Corp. Ultra Fit"), b"")
    until(remembered)
    r.expect(S, "hotplug: an excluded device stays listed while unplugged", ["-list"], remembered)


# ---- The administrator's side: signals, configuration files, log priorities -----


def run_service(S, *args):
    return subprocess.run([S.binary] + list(args), env=S.env, capture_output=True, timeout=10)


def write_conf(S, name, text):
    path = os.path.join(S.config_dir, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


def wait_log(S, text, since, seconds=5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if text in S.log()[since:]:
            return True
        time.sleep(0.02)
    return False


MANAGED_CONF = """# the site's servers
[server "192.0.2.10:3240"]
auto-connect = yes
[server "192.0.2.11:3240"]

[policy]
mode = deny
rule = vid=1d6b name=Hubs
"""


def state_files(S):
    """Every file of the state directory with its inode and mtime."""
    out = {}
    for root, _, names in os.walk(S.state_dir):
        for name in names:
            st = os.stat(os.path.join(root, name))
            out[os.path.join(root, name)] = (st.st_ino, st.st_mtime_ns, st.st_size)
    return out


def reload(r, S, name):
    since = len(S.log())
    S.proc.send_signal(signal.SIGHUP)
    r.check(name + ": reloaded", wait_log(S, "varentad: configuration reloaded\n", since)
            and S.proc.poll() is None, S.log()[since:])


def part_admin(r, service):
    S = service
    got = run_service(S, "--version")
    r.check("admin: --version", (got.returncode, got.stdout, got.stderr) == (0, b"varentad 6.8\n", b""),
            repr(got))
    got = run_service(S, "--check-config")
    r.check("admin: --check-config with no file at all", (got.returncode, got.stdout, got.stderr)
            == (0, b"", b""), repr(got))
    write_conf(S, "varentad.conf", "# the site's servers\n[service]\npoll = 3\n")
    bad = write_conf(S, "varentad.conf.d/50-bad.conf", "[service]\n\nlog-level = loud\n")
    got = run_service(S, "--check-config")
    want = ("%s:3: log-level: 'loud' is not one of err, warning, notice, info, debug\n" % bad).encode()
    r.check("admin: --check-config names file, line and reason", (got.returncode, got.stdout, got.stderr)
            == (2, b"", want), repr(got))
    S.start(wait=False)
    status = S.proc.wait(timeout=10)
    S.proc = None
    r.check("admin: a bad file stops the start with status 2", status == 2
            and ("cannot start: " + want.decode()) in S.log(), "%s %s" % (status, S.log()))
    os.unlink(bad)
    got = run_service(S, "--check-config", "--config-dir", S.config_dir + "/absent")
    r.check("admin: --config-dir: a missing folder is no file", got.returncode == 0, repr(got))

    S.start()
    pid = S.proc.pid
    since = len(S.log())
    os.kill(pid, signal.SIGHUP)
    r.check("admin: SIGHUP reloads", wait_log(S, "varentad: configuration reloaded\n", since), S.log())
    r.check("admin: ... and the service goes on serving", S.proc.poll() is None)
    r.expect(S, "admin: ... answering the shell", ["-list"], listing(KEYBOARD + stick(), b""))
    write_conf(S, "varentad.conf.d/60-bad.conf", "[server \"h:1\"]\nauto-connect = maybe\n")
    since = len(S.log())
    os.kill(pid, signal.SIGHUP)
    r.check("admin: a bad file at reload keeps the running configuration",
            wait_log(S, "varentad: configuration not reloaded, the running one stays: " + S.config_dir
                     + "/varentad.conf.d/60-bad.conf:2: auto-connect: 'maybe' is neither yes nor no\n", since)
            and S.proc.poll() is None, S.log()[since:])
    r.expect(S, "admin: ... and nothing of it is applied", ["-list"], listing(KEYBOARD + stick(), b""))
    os.unlink(os.path.join(S.config_dir, "varentad.conf.d", "60-bad.conf"))

    # Managed servers and rules beside hand-made ones.
    r.expect(S, "admin: a server by hand", ["-addserver", "192.0.2.20:3240"], ADDED)
    r.expect(S, "admin: a rule by hand", ["-addrule", "usbclient", "-class", "7"], RULE_ADDED)
    write_conf(S, "varentad.conf", MANAGED_CONF)
    reload(r, S, "admin: the files' servers")
    managed = (server(1, b"192.0.2.20:3240") + server(2, b"192.0.2.10:3240", b"auto-connect  ")
               + server(3, b"192.0.2.11:3240"))
    r.expect(S, "admin: ... beside the one added by hand", ["-list"], listing(KEYBOARD + stick(), managed))
    rules = S.state()["policies"]["client"]
    r.check("admin: the files' policy first, the hand-made rule after",
            rules["mode"] == 2 and [x["name"] for x in rules["rules"]] == ["Hubs", "Class: 07"]
            and [x.get("managed", False) for x in rules["rules"]] == [True, False], repr(rules))

    # The same files again write nothing: no file of the state directory changes.
    before = state_files(S)
    reload(r, S, "admin: the same files again")
    r.check("admin: ... write nothing (mtime and inode unchanged)", state_files(S) == before,
            "%r\n%r" % (before, state_files(S)))
    r.expect(S, "admin: -addserver of a managed server is still refused", ["-addserver", "192.0.2.10:3240"],
             stderr=error(13, report(183, (41 << 16) | 13)), status=5)
    r.expect(S, "admin: auto-connect off by hand", ["-autoconnectoff", "2"], SERVER_MANUAL)
    r.expect(S, "admin: ... and the rule set by hand removed", ["-remrule", "usbclient", "-vid", "1d6b"],
             RULE_REMOVED)
    reload(r, S, "admin: what was changed by hand")
    r.expect(S, "admin: ... is put back", ["-list"], listing(KEYBOARD + stick(), managed))
    r.check("admin: ... rule included", [x["name"] for x in S.state()["policies"]["client"]["rules"]]
            == ["Hubs", "Class: 07"], repr(S.state()["policies"]))

    write_conf(S, "varentad.conf", MANAGED_CONF.replace('[server "192.0.2.11:3240"]\n', ""))
    reload(r, S, "admin: a server taken out of the files")
    after = server(1, b"192.0.2.20:3240") + server(2, b"192.0.2.10:3240", b"auto-connect  ")
    r.expect(S, "admin: ... is removed, the others keep their identifiers", ["-list"],
             listing(KEYBOARD + stick(), after))
    r.check("admin: SIGTERM still stops cleanly", S.stop() == 0)
    before = state_files(S)
    S.start()
    r.expect(S, "admin: after a restart the same", ["-list"], listing(KEYBOARD + stick(), after))
    r.check("admin: ... and the start wrote nothing", state_files(S) == before,
            "%r\n%r" % (before, state_files(S)))
    S.stop()


def leave_early(S, rounds):
    """Clients that connect and go: half before the handshake, half after
    the offer word."""
    path = os.path.join(S.pipe_dir, PIPE_NAME)
    for i in range(rounds):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
            c.connect(path)
            if i % 2:
                c.sendall(struct.pack("<I", 3))


def part_priorities(r, service):
    """Under the journal each line carries its syslog priority and no
    "varentad:" of its own; --log-level drops the less important."""
    S = service
    S.start()
    r.expect(S, "priorities: a change", ["-addserver", "192.0.2.1:3240"], ADDED)
    since = len(S.log())
    leave_early(S, 200)
    r.expect(S, "priorities: served after clients that left early", ["-list"],
             listing(KEYBOARD + stick(), server(1, b"192.0.2.1:3240")))
    r.check("priorities: a client that leaves early writes nothing at info",
            "connection closed" not in S.log()[since:], S.log()[since:][-2000:])
    if os.getuid() == 0:
        r.expect(S, "priorities: an outsider refused", ["-addserver", "192.0.2.2:3240"],
                 stderr=error(13, DENIED), status=5, user="nobody")
    S.stop()
    log = S.log()
    r.check("priorities: routine lines at info", "<6>ready\n" in log and "<6>stopped\n" in log
            and "<6>server 1 added: 192.0.2.1:3240\n" in log, log)
    r.check("priorities: no line says varentad: under the journal", "varentad:" not in log, log)
    if os.getuid() == 0:
        r.check("priorities: a refusal at warning, naming the group",
                "<4>adding a server refused: uid 65534 (pid " in log
                and ") is not in the group '%s' and may not change the configuration\n" % S.group in log, log)
    with open(os.path.join(S.state_dir, "config.json"), "wb") as f:
        f.write(b"{ damaged")
    S.start(wait=False)
    status = S.proc.wait(timeout=10)
    S.proc = None
    r.check("priorities: why it cannot serve at err", status == 2
            and "\n<3>cannot serve: The state file " in S.log(), S.log())
    os.unlink(os.path.join(S.state_dir, "config.json"))
    S.extra = ["--log-level", "debug"]
    S.start()
    since = len(S.log())
    leave_early(S, 3)
    r.expect(S, "priorities: served at --log-level debug", ["-list"], listing(KEYBOARD + stick(), b""))
    S.stop()
    r.check("priorities: ... where a client that left early is a line at debug",
            S.log()[since:].count("<7>connection closed (pid ") >= 3, S.log()[since:])
    S.extra = ["--log-level", "warning"]
    since = len(S.log())
    S.start(wait=False)
    deadline = time.monotonic() + READY_SECONDS
    while time.monotonic() < deadline and not os.path.exists(os.path.join(S.pipe_dir, PIPE_NAME)):
        time.sleep(0.02)
    r.expect(S, "priorities: serving at --log-level warning", ["-list"], listing(KEYBOARD + stick(), b""))
    S.stop()
    r.check("priorities: --log-level warning drops info", S.log()[since:] == "", S.log()[since:])


PARTS = ["actions", "devices", "access", "bad", "load", "hotplug", "startup", "admin", "priorities"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--sysfs", required=True)
    parser.add_argument("--only", choices=PARTS)
    parser.add_argument("-v", action="store_true")
    args = parser.parse_args()
    r = Runner(os.path.abspath(args.shell), args.v)
    group = "root" if os.getuid() == 0 else own_group()
    fake = tempfile.NamedTemporaryFile("w", suffix=".fake", delete=False)
    fake.write(FAKE_DEVICES)
    fake.close()
    try:
        for part in PARTS:
            if args.only and part != args.only:
                continue
            extra = ["--fake-backend", fake.name] if part == "devices" else []
            sysfs = os.path.abspath(args.sysfs)
            if part == "hotplug":
                # A copy of its own, to plug devices in and out of.
                copy = tempfile.mkdtemp(prefix="varenta-sysfs-")
                shutil.copytree(sysfs, os.path.join(copy, "sysfs"), symlinks=True)
                sysfs = os.path.join(copy, "sysfs")
            service = Service(os.path.abspath(args.service), sysfs, group, extra,
                              journal=part == "priorities")
            try:
                if part not in ("startup", "admin", "priorities"):
                    service.start()
                globals()["part_" + part](r, service)
            except Failure as e:
                r.record(part, str(e) + "\n")
            finally:
                try:
                    service.cleanup()
                except Failure as e:
                    r.record(part + ": stop", str(e) + "\n")
                if part == "hotplug":
                    shutil.rmtree(os.path.dirname(sysfs), ignore_errors=True)
    finally:
        os.unlink(fake.name)
    print("%d passed, %d failed" % (r.passed, r.failed))
    return 1 if r.failed or not r.passed else 0


if __name__ == "__main__":
    sys.exit(main())
