#!/usr/bin/env python3
"""The real varentad against local users outside its group, with real uids.

    limits_e2e.py --shell PATH --service PATH --sysfs DIR [--only PART]
                  [--instrumented] [-v]

Parts, each against a service with fresh directories of its own:

  shares      an outsider holding as many connections as it can gets its
              share (32), the rest closed at once; a member's -list and
              another outsider's -list are served meanwhile
  refusal     a changing request from an outsider is refused right after its
              command code, and the 203 MB it then sends is read and dropped,
              four at once, keeping nothing
  policyread  sixteen outsiders that ask for a large policy's rules and never
              read them do not each hold a copy
  logflood    2,000 refusals of one uid make a few log lines and one summary
              that accounts for the rest
  events      a registration is ended by its uid or root alone; one uid holds
              at most 64
  namespace   a shell in a pid namespace of its own is served
  stop        SIGTERM while an outsider holds its whole share mid-request
  directories state, pipe and registry directories that others may write in
              stop the start; a link planted as Error1.new is not followed;
              Error0/Error1 are 0644 under umask 077

Timings and memory are printed as figures; the checks are bounds a correct
service meets by orders of magnitude. --instrumented (a sanitizer build,
whose memory is a multiple of the service's own) leaves the memory bounds
out. Needs root (it runs clients as other
uids); the run ends with "N passed, M failed".
"""

import argparse
import os
import pickle
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from service_e2e import (KEYBOARD, PIPE_NAME, Failure, Raw, Runner, Service, listing,  # noqa: E402
                         stick, text, word)

OUTSIDER = 4242       # a uid with no account: nothing but its number
OTHER_OUTSIDER = "nobody"
SHARE = 32
INSTRUMENTED = False


def refusal(module, line, code):
    return word(0) + struct.pack("<HH", module, line) + word(code)


def rss_kb(pid, key="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def figure(text_):
    print("figure: " + text_)
    sys.stdout.flush()


class Outsider:
    """Work run in a child process under another uid.

    The child runs first(); once that returned it reports, then waits until
    the parent lets it go, runs then() and reports again. The parent does
    what it must while the child holds what first() made."""

    def __init__(self, uid, first, then=None):
        self.to_child_r, self.to_child_w = os.pipe()
        self.to_parent_r, self.to_parent_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            self._child(uid, first, then)
        os.close(self.to_child_r)
        os.close(self.to_parent_w)
        self.reports = os.fdopen(self.to_parent_r, "rb")

    def _child(self, uid, first, then):
        code = 0
        try:
            os.close(self.to_child_w)
            os.close(self.to_parent_r)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            out = os.fdopen(self.to_parent_w, "wb")
            held = first()
            pickle.dump(("ok", held), out)
            out.flush()
            os.read(self.to_child_r, 1)
            pickle.dump(("ok", then(held) if then else None), out)
            out.flush()
        except BaseException as e:  # reported to the parent, which fails the case
            try:
                pickle.dump(("error", repr(e)), out)
                out.flush()
            except BaseException:
                pass
            code = 1
        os._exit(code)

    def report(self):
        try:
            kind, value = pickle.load(self.reports)
        except EOFError:
            raise Failure("the outsider's process ended without a report")
        if kind == "error":
            raise Failure("outsider: " + value)
        return value

    def release(self):
        os.write(self.to_child_w, b"g")
        value = self.report()
        self.close()
        return value

    def close(self):
        if self.pid:
            try:
                os.close(self.to_child_w)
            except OSError:
                pass
            os.waitpid(self.pid, 0)
            self.pid = 0


def raw_connect(service):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(12)
    sock.connect(os.path.join(service.pipe_dir, PIPE_NAME))
    return sock


def still_open(sock):
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    if not poller.poll(0):
        return True
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except OSError:
        return False


def timed_shell(r, service, args, user=None):
    start = time.monotonic()
    try:
        got = r.run_shell(service, args, user=user, timeout=30)
    except subprocess.TimeoutExpired:
        return None, 30.0
    return got, time.monotonic() - start


# ---- Parts ---------------------------------------------------------------------

def part_shares(r, S):
    normal = listing(KEYBOARD + stick(), b"")

    def hold():
        socks = [raw_connect(S) for _ in range(300)]
        time.sleep(0.5)
        open_ = [s for s in socks if still_open(s)]
        hold.socks = socks
        return len(open_)

    o = Outsider(OUTSIDER, hold, lambda held: None)
    try:
        held = o.report()
        r.check("shares: an outsider keeps its share of connections, the rest closed at once",
                held == SHARE, "%d of 300 kept open" % held)
        got, member = timed_shell(r, S, ["-list"])
        r.check("shares: a member's -list is served meanwhile",
                got is not None and got == (normal, b"", 0), repr(got))
        r.check("shares: ... in under a second", member < 1.0, "%.3f s" % member)
        got, other = timed_shell(r, S, ["-list"], user=OTHER_OUTSIDER)
        r.check("shares: another outsider's -list is served meanwhile",
                got is not None and got == (normal, b"", 0), repr(got))
        r.check("shares: ... in under a second", other < 1.0, "%.3f s" % other)
        figure("%d of 300 outsider connections held; member -list %.3f s, other uid -list %.3f s"
               % (held, member, other))
    finally:
        o.release()
    r.check("shares: the connections' closing is logged once per few",
            S.log().count("connection closed at once (") <= 10, S.log()[-2000:])


def big_policy(rules, text_bytes):
    rule = word(0) + b"\x00" * 7 + text(b"p" * text_bytes) + text(b"s" * text_bytes) + \
        text(b"n" * text_bytes)
    return b"\x01\x01" + word(rules) + rule * rules


def part_refusal(r, S):
    body = big_policy(65535, 1024)
    pid = S.proc.pid
    before = rss_kb(pid)

    def flood():
        results = []

        def one():
            c = Raw(S)
            c.handshake()
            c.sock.sendall(word(0x300C))
            c.sock.settimeout(2)
            try:
                first = c.recv(12)
            except socket.timeout:
                first = b"(nothing within 2 s)"
            c.sock.settimeout(12)
            try:
                c.sock.sendall(body)
                taken = True
            except OSError:
                taken = False
            results.append((first, taken))
            c.close()

        threads = [threading.Thread(target=one) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results

    o = Outsider(OUTSIDER, flood)
    try:
        results = o.report()
    finally:
        o.release()
    want = refusal(40, 17, 5)
    r.check("refusal: refused right after the command code",
            all(first == want for first, _ in results), repr([f for f, _ in results]))
    r.check("refusal: the rest of each request is read and dropped",
            all(taken for _, taken in results), repr(results))
    peak = rss_kb(pid, "VmHWM")
    figure("RSS %d kB before four refused 203 MB policies, peak %d kB, now %d kB"
           % (before, peak, rss_kb(pid)))
    if not INSTRUMENTED:
        r.check("refusal: nothing of them is kept", peak - before < 64 * 1024,
                "peak grew by %d kB" % (peak - before))
    r.expect(S, "refusal: a member still lists", ["-list"], listing(KEYBOARD + stick(), b""))


def part_policyread(r, S):
    c = Raw(S)
    c.handshake()
    c.sock.sendall(word(0x300C) + big_policy(65535, 255))
    c.sock.settimeout(60)
    answer = c.recv(4)
    c.close()
    r.check("policyread: a member sets a policy of 65535 rules", answer == word(1), repr(answer))
    pid = S.proc.pid
    before = rss_kb(pid)

    def ask():
        socks = []
        for _ in range(16):
            c = Raw(S)
            c.handshake()
            c.sock.sendall(word(0x300B) + b"\x01")
            head = c.recv(5)
            if head != b"\x01" + word(65535):
                raise Failure("policy head %r" % head)
            c.sock.sendall(word(1))
            socks.append(c)
        time.sleep(1)
        ask.socks = socks
        return True

    o = Outsider(OUTSIDER, ask, lambda held: None)
    try:
        o.report()
        held = rss_kb(pid)
    finally:
        o.release()
    figure("RSS %d kB with a 65535-rule policy, %d kB while 16 outsiders leave its rules unread"
           % (before, held))
    if not INSTRUMENTED:
        r.check("policyread: the readers share one copy of the rules", held - before < 256 * 1024,
                "grew by %d kB" % (held - before))


def part_logflood(r, S):
    start = len(S.log())

    def flood():
        for _ in range(2000):
            c = Raw(S)
            c.handshake()
            c.sock.sendall(word(0x2002) + word(1))
            got = c.recv(12)
            c.close()
            if got != refusal(40, 11, 5):
                raise Failure("refusal %r" % got)
        return True

    o = Outsider(OUTSIDER, flood)
    try:
        o.report()
    finally:
        o.release()
    deadline = time.monotonic() + 15
    tail = ""
    while time.monotonic() < deadline:
        tail = S.log()[start:]
        if "more refusals from uid %d" % OUTSIDER in tail:
            break
        time.sleep(0.2)
    lines = [line for line in tail.splitlines() if "uid %d" % OUTSIDER in line]
    refusals = [line for line in lines if "removing a server refused" in line]
    summaries = [line for line in lines if "more refusals from uid %d" % OUTSIDER in line]
    summed = sum(int(line.split(" more refusals")[0].split()[-1]) for line in summaries)
    figure("%d log lines for 2000 refusals of one uid (%d refusals, %d summaries)"
           % (len(lines), len(refusals), len(summaries)))
    r.check("logflood: a few lines for 2000 refusals", 0 < len(lines) <= 40, "\n".join(lines[:50]))
    r.check("logflood: the summaries account for every refusal left out",
            len(refusals) + summed == 2000, "%d logged + %d summed" % (len(refusals), summed))


def part_events(r, S):
    c = Raw(S)
    c.handshake()
    name = ("Global\\E2E-ROOT-%d" % os.getpid()).encode()
    c.sock.sendall(word(0x3008) + text(name))
    got = c.recv(8)
    c.close()
    r.check("events: root registers", got[:4] == word(1), repr(got))
    root_id = struct.unpack("<I", got[4:8])[0]

    def meddle():
        c = Raw(S)
        c.handshake()
        c.sock.sendall(word(0x3009) + word(root_id))
        theirs = c.recv(12)
        c.close()
        answers = []
        for i in range(70):
            c = Raw(S)
            c.handshake()
            c.sock.sendall(word(0x3008) + text(b"Global\\E2E-OUT-%d-%d" % (os.getpid(), i)))
            answers.append(c.recv(8)[:4] == word(1))
            c.close()
        return theirs, answers

    o = Outsider(OUTSIDER, meddle)
    try:
        theirs, answers = o.report()
    finally:
        o.release()
    r.check("events: an outsider cannot end root's registration", theirs == refusal(42, 21, 5),
            repr(theirs))
    r.check("events: one uid holds at most 64 registrations",
            answers == [True] * 64 + [False] * 6, repr(answers))
    c = Raw(S)
    c.handshake()
    c.sock.sendall(word(0x3009) + word(root_id))
    got = c.recv(4)
    c.close()
    r.check("events: root ends its own", got == word(1), repr(got))


def part_namespace(r, S):
    got = r.run_shell(S, [])  # warm-up: nothing to compare
    del got
    proc = subprocess.run(["unshare", "--pid", "--fork", r.shell, "-list"], env=S.env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=20, cwd="/")
    r.check("namespace: a shell in a pid namespace of its own is served",
            (proc.stdout, proc.stderr, proc.returncode) == (listing(KEYBOARD + stick(), b""), b"", 0),
            repr((proc.stdout[-200:], proc.stderr, proc.returncode)))


def part_stop(r, S):
    def hold():
        socks = []
        for _ in range(SHARE):
            c = Raw(S)
            c.handshake()
            c.sock.sendall(word(0x3008) + word(1000) + b"Global\\")
            socks.append(c)
        hold.socks = socks
        return True

    o = Outsider(OUTSIDER, hold, lambda held: None)
    try:
        o.report()
        start = time.monotonic()
        S.proc.send_signal(signal.SIGTERM)
        try:
            status = S.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - start
    finally:
        o.release()
    S.proc = None
    figure("SIGTERM with %d connections held mid-request: stopped in %.3f s" % (SHARE, took))
    r.check("stop: SIGTERM ends the service at once", status == 0 and took < 3.0,
            "status %s after %.3f s" % (status, took))


def start_failing(S, umask=None):
    """Starts the service and waits for it to end on its own: its status."""
    S.start(wait=False) if umask is None else start_with_umask(S, umask)
    try:
        status = S.proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        S.proc.kill()
        S.proc.wait()
        status = None
    S.proc = None
    return status


def start_with_umask(S, umask):
    old = os.umask(umask)
    try:
        S.start(wait=False)
    finally:
        os.umask(old)


def part_directories(r, S):
    os.makedirs(S.state_dir)
    os.makedirs(S.pipe_dir)
    os.makedirs(S.registry_dir)
    cases = [
        ("a state directory others may write in", S.state_dir, 0o777, 0,
         "%s is writable by others (mode 0777)" % S.state_dir),
        ("a pipe directory of another user", S.pipe_dir, 0o755, OUTSIDER,
         "%s is owned by uid %d, not by root" % (S.pipe_dir, OUTSIDER)),
        ("a registry directory its group may write in", S.registry_dir, 0o775, 0,
         "%s is writable by its group (mode 0775)" % S.registry_dir),
    ]
    for name, path, mode, owner, reason in cases:
        os.chmod(path, mode)
        os.chown(path, owner, owner)
        start = len(S.log())
        status = start_failing(S)
        log = S.log()[start:]
        r.check("directories: %s stops the start" % name, status == 1 and reason in log,
                "status %s:\n%s" % (status, log))
        r.check("directories: ... and no socket is left",
                not os.path.exists(os.path.join(S.pipe_dir, PIPE_NAME)))
        os.chmod(path, 0o755)
        os.chown(path, 0, 0)

    # A link where the service puts a value before renaming it: not followed.
    S.start()
    r.expect(S, "directories: a change", ["-addserver", "10.0.0.1:32032"],
             __import__("service_e2e").ADDED)
    S.stop()
    key = os.path.join(S.registry_dir, "HKEY_LOCAL_MACHINE", "Software", "Kestrane LLC",
                       "Varenta Client", "6.0")
    os.makedirs(key, exist_ok=True)
    target = os.path.join(S.work, "precious")
    with open(target, "wb") as f:
        f.write(b"keep")
    os.symlink(target, os.path.join(key, "Error1.new"))
    with open(os.path.join(S.state_dir, "config.json"), "wb") as f:
        f.write(b"{ damaged")
    status = start_failing(S, umask=0o077)
    r.check("directories: a damaged state file still stops the start", status == 2, "status %s" % status)
    with open(target, "rb") as f:
        r.check("directories: the planted link's target is untouched", f.read() == b"keep")
    modes = {}
    for value in ("Error0", "Error1"):
        path = os.path.join(key, value)
        modes[value] = os.stat(path).st_mode & 0o777 if os.path.exists(path) else None
    r.check("directories: Error0 and Error1 are 0644 under umask 077",
            modes == {"Error0": 0o644, "Error1": 0o644}, repr(modes))


PARTS = ["shares", "refusal", "policyread", "logflood", "events", "namespace", "stop",
         "directories"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--sysfs", required=True)
    parser.add_argument("--only", choices=PARTS)
    parser.add_argument("--instrumented", action="store_true")
    parser.add_argument("-v", action="store_true")
    args = parser.parse_args()
    global INSTRUMENTED
    INSTRUMENTED = args.instrumented
    if os.getuid() != 0:
        print("SKIP: the clients of other uids take root")
        return 77
    r = Runner(os.path.abspath(args.shell), args.v)
    for part in PARTS:
        if args.only and part != args.only:
            continue
        service = Service(os.path.abspath(args.service), os.path.abspath(args.sysfs), "root")
        try:
            if part != "directories":
                service.start()
            globals()["part_" + part](r, service)
        except Failure as e:
            r.record(part, str(e) + "\n")
        finally:
            try:
                service.cleanup()
            except Failure as e:
                r.record(part + ": stop", str(e) + "\n")
    print("%d passed, %d failed" % (r.passed, r.failed))
    return 1 if r.failed or not r.passed else 0


if __name__ == "__main__":
    sys.exit(main())
