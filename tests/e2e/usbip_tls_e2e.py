#!/usr/bin/env python3
"""TLS to USB/IP servers, end to end on a machine without kernel TLS: the
real varentash against the real varentad, whose configuration files name
servers with tls = yes, each reached through a recording relay on
loopback, behind which sits stunnel (Debian's stunnel4, OpenSSL; the
example configuration the package ships, with the test's ports and files)
in front of the USB/IP test server, the plain test server, or nothing that
answers.

    usbip_tls_e2e.py --shell PATH --service PATH --test-server PATH
                     --sysfs DIR [-v]

  - The servers that verify are listed with their devices through the
    shell, exactly; the test server behind stunnel was asked for the list.
  - Each verification failure (wrong CA, expired, wrong name, wrong pin,
    a client certificate required and not configured, one of a CA stunnel
    does not trust, a server that speaks plain USB/IP, one that accepts and
    stalls mid-handshake) leaves its server disconnected, its reason logged
    once.
  - What varentad sent to every server, as the relay recorded it: each
    connection starts with a TLS handshake record (0x16 0x03) and carries
    no USB/IP request header in the clear.
  - -connect to a device of a TLS server is refused with the attach
    failure's text where the kernel has no TLS, the log says "kernel TLS
    is not available (modprobe tls)", and no import reached the server.

Without stunnel4 or certtool it prints NOT RUN with the reason and exits
77. The run ends with "N passed, M failed" and a non-zero status on a
failure.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from service_e2e import (KEYBOARD, Failure, Runner, Service, listing, own_group,  # noqa: E402
                         stick, wait_log)
from texts import error  # noqa: E402
from usbip_e2e import EHCI, TestServer, device, read, wait_for  # noqa: E402

NOT_RUN = 77
CERTS_SCRIPT = os.path.join(HERE, "..", "support", "make_test_certs.sh")
STUNNEL_EXAMPLE = os.path.join(HERE, "..", "..", "packaging", "stunnel-usbip.conf")

DEVICES = """\
device 1-1
vid 0x1d6b
pid 0x0002
class 0x09 0x00 0x01
speed 3
manufacturer Linux
product EHCI Host Controller
interface 0x09 0x00 0x00
"""
AVAILABLE = b"available for connection"
BIND_FAILED = error(17, b"Can not bind usb device. Please try again.\n")

# USB/IP's request headers: version 0x0111 and OP_REQ_DEVLIST or
# OP_REQ_IMPORT. Neither may leave in the clear for a TLS server.
OP_REQ_HEADERS = (b"\x01\x11\x80\x05", b"\x01\x11\x80\x03")
TLS12 = (("sslVersionMax", "TLSv1.2"),)
# What the example's stunnel and GnuTLS agree on first.
TLS13 = "TLS1.3 AES-256-GCM"
# A reason logged at info rather than at warning.
INFO = "info: "
CERTIFICATE_REQUIRED = 'TLS: the server sent the alert "Certificate is required"'


# OP_REP_DEVLIST, status 0, no devices.
PLAIN_LIST = b"\x01\x11\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00"


class Relay:
    """A listener on a port the kernel picks, relaying each connection to
    `target` (a port on loopback), or answering what arrives with `target`
    when it is bytes, or, without one, reading and never answering. It
    keeps what the client sent on each connection."""

    def __init__(self, target=None):
        self.target = target
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.sent = []  # per connection: the bytes the client sent
        self.open = []
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                index = len(self.sent)
                self.sent.append(b"")
                self.open.append(client)
            upstream = None
            if isinstance(self.target, bytes):
                try:
                    client.sendall(self.target)
                except OSError:
                    pass
            elif self.target is not None:
                try:
                    upstream = socket.create_connection(("127.0.0.1", self.target), timeout=5)
                    upstream.settimeout(None)
                except OSError:
                    client.close()
                    continue
                self.open.append(upstream)
                threading.Thread(target=self._pipe, args=(upstream, client, None), daemon=True).start()
            threading.Thread(target=self._pipe, args=(client, upstream, index), daemon=True).start()

    def _pipe(self, src, dst, index):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            if index is not None:
                with self.lock:
                    self.sent[index] += data
            if dst is not None:
                try:
                    dst.sendall(data)
                except OSError:
                    break
        # Half-closes, as TCP itself does: the end of one direction reaches
        # the other side as the end of its stream while the other direction
        # goes on, so a server's last words (an alert before it closes)
        # still reach the client after the server refused what it sent.
        if dst is not None:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def connections(self):
        with self.lock:
            return list(self.sent)

    def close(self):
        self.sock.close()
        for s in self.open:
            try:
                s.close()
            except OSError:
                pass


def clear_text_problems(sent):
    """What is wrong with the bytes of each connection: one that does not
    start with a TLS handshake record, or shows a USB/IP request header."""
    problems = []
    for i, data in enumerate(sent):
        if data and data[:2] != b"\x16\x03":
            problems.append("connection %d starts %r, not a TLS handshake record" % (i, data[:8]))
        for header in OP_REQ_HEADERS:
            if header in data:
                problems.append("connection %d carries %r in the clear" % (i, header))
    return problems


class Stunnel:
    """stunnel in the foreground with a configuration of its own, serving
    TLS with `cert` in front of the port `backend`; with `client_ca` it
    requires a client certificate issued by that CA."""

    def __init__(self, work, name, certs, cert, backend, client_ca=None, settings=()):
        self.log_path = os.path.join(work, name + ".stunnel.log")
        self.conf = os.path.join(work, name + ".stunnel.conf")
        self.proc = None
        # A port the kernel has just given out is free unless something
        # takes it between; stunnel then fails to bind and another is tried.
        for _ in range(5):
            probe = socket.socket()
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
            probe.close()
            with open(self.conf, "w") as f:
                f.write(stunnel_conf(self.port, backend, os.path.join(certs, cert + ".pem"),
                                     os.path.join(certs, cert + ".key"),
                                     client_ca and os.path.join(certs, client_ca + ".pem"),
                                     settings))
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(["stunnel4", self.conf], stdin=subprocess.DEVNULL,
                                             stdout=log, stderr=log)
            wait_for("stunnel " + name, lambda: "Configuration successful" in read(self.log_path)
                     or self.proc.poll() is not None)
            if self.proc.poll() is None:
                return
        raise Failure("stunnel %s did not start:\n%s" % (name, read(self.log_path)))

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


def stunnel_conf(port, backend, cert, key, client_ca, settings=()):
    """The example the package ships, with this test's ports and files;
    without client_ca it verifies no client; `settings` replace or add
    service options. It runs as the test's user."""
    values = {"accept": "127.0.0.1:%d" % port, "connect": "127.0.0.1:%d" % backend,
              "cert": cert, "key": key, "CAfile": client_ca}
    values.update(settings)
    added = [k for k, _ in settings]
    out = []
    with open(STUNNEL_EXAMPLE) as f:
        for line in f:
            name = line.split("=")[0].strip()
            if name in ("setuid", "setgid"):
                continue
            if name in ("verifyChain", "requireCert", "CAfile") and not client_ca:
                continue
            if name in values:
                line = "%s = %s\n" % (name, values[name])
                if name in added:
                    added.remove(name)
            if line.startswith("["):
                out.append("syslog = no\ndebug = notice\n")
            out.append(line)
    return "".join(out) + "".join("%s = %s\n" % (k, values[k]) for k in added)


def closed_port():
    """A loopback port nothing listens on (the kernel's pick, let go)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def pin_of(certs, name):
    """tls-pin-sha256 of a certificate, by curl's recipe (OpenSSL)."""
    out = subprocess.run(
        "openssl x509 -in %s -pubkey -noout | openssl pkey -pubin -outform der | "
        "openssl dgst -sha256 -binary | base64" % os.path.join(certs, name + ".pem"),
        shell=True, capture_output=True, check=True)
    return out.stdout.decode().strip()


def server_block(ident, address, status, devices=b""):
    return (b"%4d: USB server at %s\n      Mode: manual-connect   Status: %s\n" % (ident, address, status)
            + devices + b"\n")


def server_section(host, port, keys):
    return '[server "%s:%d"]\ntls = yes\n' % (host, port) + "".join(
        "%s = %s\n" % (k, v) for k, v in keys)


def why_cannot_run():
    for tool in ("stunnel4", "certtool", "openssl"):
        if shutil.which(tool) is None:
            return tool + " is not installed (scripts/deps.sh installs it)"
    return None


def run(r, S, test_server, certs, work):
    ca = os.path.join(certs, "ca.pem")
    client = [("tls-cert", os.path.join(certs, "client.pem")),
              ("tls-key", os.path.join(certs, "client.key"))]
    rogue = [("tls-cert", os.path.join(certs, "rogue-client.pem")),
             ("tls-key", os.path.join(certs, "rogue-client.key"))]
    tunnels = {}

    def tunnel(cert, client_ca=None, settings=(), backend=None):
        key = (cert, client_ca, settings, backend)
        if key not in tunnels:
            tunnels[key] = Stunnel(work, "s%d" % len(tunnels), certs, cert,
                                   backend or test_server.port, client_ca, settings)
        return tunnels[key].port

    # (name, host, keys, the relay's target: a port, or None to stall,
    # the session the poll logs)
    good = [
        ("the CA, by address", "127.0.0.1", [("tls-ca", ca)], tunnel("server"), TLS13),
        ("a pin, by name", "localhost", [("tls-pin-sha256", pin_of(certs, "server"))],
         tunnel("server"), TLS13),
        ("the CA and a client certificate stunnel requires", "localhost", [("tls-ca", ca)] + client,
         tunnel("server", "client-ca"), TLS13),
        ("TLS 1.2 with AES-128-GCM", "127.0.0.1", [("tls-ca", ca)],
         tunnel("server", settings=TLS12 + (("ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256"),)),
         "TLS1.2 AES-128-GCM"),
    ]
    bad = [
        ("a wrong CA", "127.0.0.1", [("tls-ca", os.path.join(certs, "other-ca.pem"))],
         tunnel("server"),
         "TLS: the server's certificate is not issued by a certificate of tls-ca"),
        ("an expired certificate", "127.0.0.1", [("tls-ca", ca)], tunnel("expired"),
         "TLS: a certificate of the server's chain has expired"),
        ("a wrong name", "localhost", [("tls-ca", ca)], tunnel("other-name"),
         "TLS: the server's certificate does not name localhost among its DNS subject "
         "alternative names"),
        ("a wrong address", "127.0.0.1", [("tls-ca", ca)], tunnel("dns-only"),
         "TLS: the server's certificate does not name the address 127.0.0.1 among its IP subject "
         "alternative names"),
        ("a wrong pin", "127.0.0.1", [("tls-pin-sha256", pin_of(certs, "other-name"))],
         tunnel("server"),
         "TLS: the server's public key is not the one tls-pin-sha256 names (its pin is %s)"
         % pin_of(certs, "server")),
        # TLS 1.3: the server's refusal comes after the handshake, as an
        # alert where the list's reply would be.
        ("no client certificate where stunnel requires one", "127.0.0.1", [("tls-ca", ca)],
         tunnel("server", "client-ca"), CERTIFICATE_REQUIRED),
        # GnuTLS offers no certificate of a CA the server does not name.
        ("a client certificate stunnel does not trust", "127.0.0.1", [("tls-ca", ca)] + rogue,
         tunnel("server", "client-ca"), CERTIFICATE_REQUIRED),
        # The server verified, its usbipd down: no TLS failure, so at info.
        ("stunnel verified, its usbipd down", "127.0.0.1", [("tls-ca", ca)],
         tunnel("server", backend=closed_port()),
         INFO + "device list reply header ended early (TLS: the server closed the connection)"),
        # What kernel TLS cannot carry is not taken.
        ("a server offering TLS 1.2 with CBC only", "127.0.0.1", [("tls-ca", ca)],
         tunnel("server", settings=TLS12 + (("ciphers", "ECDHE-ECDSA-AES128-SHA256"),)),
         'TLS handshake: the server sent the alert "Handshake failed"'),
        ("a server speaking plain USB/IP", "127.0.0.1", [("tls-ca", ca)], test_server.port,
         "TLS handshake: the server closed the connection"),
        # A downgrade: a USB/IP device list (of no devices) in the clear as
        # the answer to the ClientHello.
        ("a server answering the ClientHello in plain USB/IP", "127.0.0.1", [("tls-ca", ca)],
         PLAIN_LIST, "TLS handshake: the server does not speak TLS (An unexpected TLS packet was "
         "received.)"),
        ("a server that stalls mid-handshake", "127.0.0.1", [("tls-ca", ca)], None,
         "TLS handshake: timed out after 5000 ms"),
    ]
    relays = []
    try:
        # The verified servers one at a time, so that each one's device
        # takes the next identifier.
        conf = ""
        blocks = b""
        for ident, (name, host, keys, target, session) in enumerate(good, 1):
            relay = Relay(target)
            relays.append(relay)
            address = b"%s:%d" % (host.encode(), relay.port)
            conf += server_section(host, relay.port, keys)
            with open(os.path.join(S.config_dir, "varentad.conf"), "w") as f:
                f.write(conf)
            since = len(S.log())
            S.proc.send_signal(signal.SIGHUP)
            r.check(name + ": reloaded", wait_log(S, "configuration reloaded", since), S.log()[since:])
            blocks += server_block(ident, address, b"connected",
                                   device(ident + 2, EHCI, (b"1d6b", b"0002"), b"1-1", AVAILABLE, True))
            wait_for(name + ": listed", lambda: r.run_shell(S, ["-list"])[0].count(b"Port: 1-1\n") == ident + 1)
            r.expect(S, name + ": the listing", ["-list"], listing(KEYBOARD + stick(), blocks))
            r.check(name + ": the session logged",
                    "<6>server %d (%s): reachable, 1 device over %s" % (ident, address.decode(), session)
                    in S.log()[since:].splitlines(), S.log()[since:])

        connect_part(r, S, test_server, relays[0], "127.0.0.1:%d" % relays[0].port,
                     listing(KEYBOARD + stick(), blocks))

        since = len(S.log())
        bad_relays = []
        for name, host, keys, target, _ in bad:
            relay = Relay(target)
            relays.append(relay)
            bad_relays.append(relay)
            conf += server_section(host, relay.port, keys)
        with open(os.path.join(S.config_dir, "varentad.conf"), "w") as f:
            f.write(conf)
        S.proc.send_signal(signal.SIGHUP)
        r.check("failures: reloaded", wait_log(S, "configuration reloaded", since), S.log()[since:])
        for ident, ((name, host, _, _, reason), relay) in enumerate(zip(bad, bad_relays), len(good) + 1):
            address = "%s:%d" % (host, relay.port)
            blocks += server_block(ident, address.encode(), b"disconnected")
            line = "server %d (%s): not reachable: " % (ident, address)
            # Two polls at least: the reason is logged once, not per poll.
            wait_for(name + ": two polls", lambda: len(relay.connections()) >= 2, 20)
            logged = [l for l in S.log()[since:].splitlines() if line in l]
            level = "<4>"
            if reason.startswith(INFO):
                level, reason = "<6>", reason[len(INFO):]
            r.check(name + ": its reason logged once, at " + ("warning" if level == "<4>" else "info"),
                    len(logged) == 1 and logged[0] == level + line + reason,
                    "%r (want %r)" % (logged, level + line + reason))
        r.expect(S, "failures: the listing", ["-list"], listing(KEYBOARD + stick(), blocks))

        lists = read(test_server.log_path).count(": list to ")
        r.check("the test server was asked for lists through stunnel", lists > 0,
                read(test_server.log_path)[-2000:])

        reload_part(r, S, conf, certs, relays[0], listing(KEYBOARD + stick(), blocks))
    finally:
        # Also after a failure above: what went out in the clear is the
        # first thing to know.
        for relay, case in zip(relays, [g[0] for g in good] + [b[0] for b in bad]):
            sent = relay.connections()
            r.check(case + ": varentad connected", len(sent) > 0)
            problems = clear_text_problems(sent)
            r.check(case + ": every connection TLS from its first byte", not problems,
                    "\n".join(problems))
        for relay in relays:
            relay.close()
        for t in tunnels.values():
            t.stop()


def write_conf(S, text):
    path = os.path.join(S.config_dir, "varentad.conf")
    with open(path, "w") as f:
        f.write(text)
    return path


def wait_listing(r, S, want):
    wait_for("the listing", lambda: r.run_shell(S, ["-list"])[0] == want)


def reload_part(r, S, conf, certs, relay, want):
    """A key file others may read is refused by --check-config, at start
    and at reload (the running configuration stays); a reload that changes
    a server's CA applies from its next poll on, and back."""
    key = os.path.join(certs, "client.key")
    path = write_conf(S, conf)
    line = conf.splitlines().index("tls-key = " + key) + 1
    error = ("%s:%d: tls-key: %s is readable by group or others (mode 0640); make it readable by "
             "its owner only (chmod 0600)" % (path, line, key))
    os.chmod(key, 0o640)
    try:
        checked = subprocess.run([S.binary, "--check-config"], env=S.env, capture_output=True,
                                 timeout=10)
        r.check("key mode: --check-config refuses it",
                (checked.returncode, checked.stdout, checked.stderr) == (2, b"", (error + "\n").encode()),
                repr((checked.returncode, checked.stdout, checked.stderr)))
        started = subprocess.run([S.binary, "--state-dir", S.state_dir, "--sysfs", S.sysfs,
                                  "--group", S.group], env=S.env, capture_output=True, timeout=10)
        r.check("key mode: a start refuses it",
                (started.returncode, started.stderr) == (2, ("varentad: cannot start: %s\n" % error).encode()),
                repr((started.returncode, started.stderr)))
        since = len(S.log())
        S.proc.send_signal(signal.SIGHUP)
        r.check("key mode: a reload refuses it at err",
                wait_log(S, "<3>configuration not reloaded, the running one stays: " + error + "\n", since),
                S.log()[since:])
        r.expect(S, "key mode: the running configuration stays", ["-list"], want)
    finally:
        os.chmod(key, 0o600)

    # Server 1 verified by another CA from the reload on, then by its own.
    first = conf.index("tls-ca = ")
    other = conf[:first] + conf[first:].replace(os.path.join(certs, "ca.pem"),
                                                os.path.join(certs, "other-ca.pem"), 1)
    address = "127.0.0.1:%d" % relay.port
    since = len(S.log())
    write_conf(S, other)
    S.proc.send_signal(signal.SIGHUP)
    refused = want.replace(
        b"at %s\n      Mode: manual-connect   Status: connected\n   |\n   `-   3: %s\n"
        b"           Vid: 1d6b   Pid: 0002   Port: 1-1\n"
        b"           Mode: manual-connect   Status: available for connection\n"
        % (address.encode(), EHCI),
        b"at %s\n      Mode: manual-connect   Status: disconnected\n" % address.encode())
    r.check("reload: the listing to expect differs", refused != want)
    wait_listing(r, S, refused)
    r.check("reload: another CA refuses server 1 from the next poll on",
            "<4>server 1 (%s): not reachable: TLS: the server's certificate is not issued by a "
            "certificate of tls-ca" % address in S.log()[since:].splitlines(), S.log()[since:])
    write_conf(S, conf)
    S.proc.send_signal(signal.SIGHUP)
    wait_listing(r, S, want)
    r.expect(S, "reload: its own CA again, device 3 again", ["-list"], want)


def kernel_has_tls():
    try:
        with open("/proc/sys/net/ipv4/tcp_available_ulp") as f:
            return "tls" in f.read().split()
    except OSError:
        return False


def connect_part(r, S, test_server, relay, address, want):
    """-connect to device 3 of server 1 (a TLS server) where the kernel has
    no TLS: refused before a byte is sent."""
    if kernel_has_tls():
        print("NOT RUN connect: this kernel has TLS (the VM suite covers it)")
        return
    since = len(S.log())
    before = len(relay.connections())
    r.expect(S, "connect: refused without kernel TLS", ["-connect", "1-3"], stderr=BIND_FAILED,
             status=5)
    line = "<4>1-1 of %s: kernel TLS is not available (modprobe tls)" % address
    r.check("connect: logged at warning", line in S.log()[since:].splitlines(), S.log()[since:])
    r.check("connect: no import reached the server", not test_server.imports(),
            repr(test_server.imports()))
    # The import's connection was made and given nothing; the polls' are
    # TLS from their first byte (checked with the others at the end).
    wait_for("connect: its connection seen", lambda: b"" in relay.connections()[before:])
    r.expect(S, "connect: the device still available", ["-list"], want)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--test-server", required=True)
    parser.add_argument("--sysfs", required=True, help="the demo tree with the local devices")
    parser.add_argument("-v", action="store_true")
    args = parser.parse_args()
    why = why_cannot_run()
    if why:
        print("NOT RUN: " + why)
        return NOT_RUN
    r = Runner(os.path.abspath(args.shell), args.v)
    work = tempfile.mkdtemp(prefix="varenta-tls-e2e-")
    server = service = None
    try:
        certs = os.path.join(work, "certs")
        subprocess.run([CERTS_SCRIPT, certs], check=True)
        server = TestServer(os.path.abspath(args.test_server), work, devices=DEVICES)
        group = "root" if os.getuid() == 0 else own_group()
        service = Service(os.path.abspath(args.service), os.path.abspath(args.sysfs), group,
                          ["--poll", "1"], journal=True)
        os.makedirs(service.config_dir)
        # GnuTLS would write every session's secrets to this file.
        keylog = os.path.join(work, "keylog")
        service.env["SSLKEYLOGFILE"] = keylog
        service.start()
        run(r, service, server, certs, work)
        r.check("no session secret written where SSLKEYLOGFILE names", not os.path.exists(keylog),
                read(keylog)[:300])
    except Failure as e:
        r.record("tls", str(e) + "\n")
        if service is not None:
            sys.stdout.write(service.log())
    finally:
        if service is not None:
            service.cleanup()
        if server is not None:
            server.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (r.passed, r.failed))
    return 1 if r.failed else 0


if __name__ == "__main__":
    sys.exit(main())
