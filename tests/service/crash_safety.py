#!/usr/bin/env python3
"""Kills varentad with SIGKILL at random moments while clients change its
configuration, many times over, and checks after every restart that the
state file parses and holds every change that a client saw acknowledged.

    crash_safety.py --service PATH --shell PATH --sysfs DIR
                    [--rounds N] [--clients N] [--seed N] [--keep]

The clients are the real shell: a change counts as acknowledged when the
shell ended with status 0. Each client works on keys of its own (server
addresses; one client owns the client-side policy, one the exclusions of
the local devices), so the expected state
is exact: a key whose last change was acknowledged must read that way, and
a key whose change was cut off by the kill may read either way (all or
nothing) and is learned from the file. Requests that began and ended while
the service was certainly alive must all have succeeded.

The run ends with "N rounds passed" or with the first problems found and a
non-zero status.
"""

import argparse
import grp
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

PIPE_NAME = "7C5E2A19-6F4D-4e83-B0E6-3D9A51F2C807"
READY_SECONDS = 15
SHELL_TIMEOUT = 20
# The state file and the instance lock, which stays (only its lock counts).
KEPT_FILES = {"config.json", "varentad.lock"}
SERVER_LINE = re.compile(r"^ *(-?\d+): USB server at (.*):(\d+)( - callback connection)?$")
MODE_LINE = re.compile(r"^      Mode: (auto-connect|manual-connect) ")

UNKNOWN = "unknown"  # a change was cut off: the next reading of the file decides
ABSENT = "absent"


class Failure(Exception):
    pass


class Service:
    """One varentad process over the run's directories."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.proc = None
        self.log = None
        self.starts = 0

    def env(self):
        env = dict(os.environ)
        env["VARENTA_PIPE_DIR"] = os.path.join(self.work, "pipe")
        env["VARENTA_REGISTRY_DIR"] = os.path.join(self.work, "registry")
        env["VARENTA_CONFIG_DIR"] = os.path.join(self.work, "conf")
        return env

    def start(self):
        self.starts += 1
        self.log = os.path.join(self.work, "service-%d.log" % self.starts)
        group = grp.getgrgid(os.getgid()).gr_name
        cmd = [self.args.service,
               "--pipe-dir", os.path.join(self.work, "pipe"),
               "--registry-dir", os.path.join(self.work, "registry"),
               "--state-dir", os.path.join(self.work, "state"),
               "--sysfs", self.args.sysfs,
               "--group", group]
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         env=self.env())
        deadline = time.monotonic() + READY_SECONDS
        # The killed instance's socket file stays behind, so readiness is a
        # request that succeeds, not a file that exists.
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failure("varentad ended with status %d at start %d:\n%s"
                              % (self.proc.returncode, self.starts, self.read_log()))
            if run_shell(self, ["-list"])[0] == 0:
                return
            time.sleep(0.02)
        raise Failure("varentad did not answer within %d s of start %d:\n%s"
                      % (READY_SECONDS, self.starts, self.read_log()))

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc:
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()

    def read_log(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode(errors="replace")[-4000:]
        except OSError:
            return ""


def run_shell(service, words):
    try:
        p = subprocess.run([service.args.shell] + words, stdin=subprocess.DEVNULL,
                           capture_output=True, env=service.env(), timeout=SHELL_TIMEOUT)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired:
        return None, "", "timed out after %d s" % SHELL_TIMEOUT


class Ledger:
    """What each key must read as, and the requests that went wrong while
    the service was up."""

    def __init__(self):
        self.lock = threading.Lock()
        self.servers = {}      # (address, port) -> flags, ABSENT or UNKNOWN
        self.owner = {}        # (address, port) -> the client that changes it
        self.next_port = 20000
        self.next_serial = 0
        self.server_ids = {}   # (address, port) -> identifier once seen in the file
        self.ids_seen = {}     # identifier -> (address, port)
        self.next_server_id = 1
        self.policy = {"mode": 0, "serials": []}  # or UNKNOWN
        self.local = {}        # local busid -> excluded (True/False) or UNKNOWN
        self.local_ids = {}    # local busid -> identifier, as first listed
        self.acknowledged = {}  # the shell's action word -> how many were acknowledged
        self.cut_off = 0
        self.mid_save = 0      # kills that left a half-written new file
        self.lost = []         # requests that failed although the service was up

    def note(self, words, result, ended, alive_until):
        status = result[0]
        with self.lock:
            if status == 0:
                self.acknowledged[words[0]] = self.acknowledged.get(words[0], 0) + 1
            elif alive_until is None or ended < alive_until:
                self.lost.append("%s: status %s\n%s%s" % (" ".join(words), status, result[1], result[2]))
            else:
                self.cut_off += 1


class Round:
    """The clients of one life of the service."""

    def __init__(self, service, ledger, rng, clients):
        self.service = service
        self.ledger = ledger
        self.rng = rng
        self.clients = clients
        self.stop = threading.Event()
        self.alive_until = None  # set just before the kill

    def request(self, words):
        result = run_shell(self.service, words)
        ended = time.monotonic()
        # A request that ended before the kill was sent ran wholly in the
        # service's life and must have succeeded; one that ended after may
        # have been cut off.
        self.ledger.note(words, result, ended, self.alive_until)
        return result[0] == 0

    def server_client(self, index, rng):
        ledger = self.ledger
        while not self.stop.is_set():
            with ledger.lock:
                mine = [k for k, v in ledger.servers.items()
                        if ledger.owner[k] == index and v not in (ABSENT, UNKNOWN)]
            choice = rng.random()
            if choice < 0.4 or not mine:
                with ledger.lock:
                    key = ("127.0.0.1", ledger.next_port)
                    ledger.next_port += 1
                    ledger.owner[key] = index
                    ledger.servers[key] = UNKNOWN
                if self.request(["-addserver", "%s:%d" % key]):
                    with ledger.lock:
                        ledger.servers[key] = 0
                else:
                    return  # the service is going; the rest waits for the restart
            elif choice < 0.75:
                key = rng.choice(mine)
                with ledger.lock:
                    ledger.servers[key] = UNKNOWN
                if self.request(["-remserver", "%s:%d" % key]):
                    with ledger.lock:
                        ledger.servers[key] = ABSENT
                else:
                    return
            else:
                key = rng.choice(mine)
                on = rng.random() < 0.5
                with ledger.lock:
                    ledger.servers[key] = UNKNOWN
                if self.request(["-autoconnect", "on" if on else "off", "-server", "%s:%d" % key]):
                    with ledger.lock:
                        ledger.servers[key] = 1 if on else 0
                else:
                    return

    def policy_client(self, rng):
        ledger = self.ledger
        while not self.stop.is_set():
            with ledger.lock:
                if ledger.policy == UNKNOWN:
                    return
                policy = {"mode": ledger.policy["mode"], "serials": list(ledger.policy["serials"])}
                ledger.policy = UNKNOWN
            choice = rng.random()
            if choice < 0.5 or not policy["serials"]:
                # Fixed width, since removal matches by prefix.
                serial = "CR%08d" % ledger.next_serial
                ledger.next_serial += 1
                words = ["-addrule", "usbclient", "-serial", serial]
                policy["serials"].append(serial)
            elif choice < 0.8:
                serial = rng.choice(policy["serials"])
                words = ["-remrule", "usbclient", "-serial", serial]
                policy["serials"] = [s for s in policy["serials"] if s != serial]
            else:
                mode = rng.choice([0, 1, 2])
                words = ["-setpolicymode", "usbclient", ["disable", "allow", "deny"][mode]]
                policy["mode"] = mode
            if not self.request(words):
                return
            with ledger.lock:
                ledger.policy = policy

    def exclusion_client(self, rng):
        ledger = self.ledger
        while not self.stop.is_set():
            with ledger.lock:
                known = [b for b, v in ledger.local.items() if v != UNKNOWN]
                if not known:
                    return
                busid = rng.choice(known)
                excluded = ledger.local[busid]
                ledger.local[busid] = UNKNOWN
            words = ["-remexclude" if excluded else "-addexclude", str(ledger.local_ids[busid])]
            if not self.request(words):
                return
            with ledger.lock:
                ledger.local[busid] = not excluded

    def run(self, life_seconds):
        threads = []
        for i in range(self.clients):
            rng = random.Random(self.rng.random())
            threads.append(threading.Thread(target=self.server_client, args=(i, rng)))
        threads.append(threading.Thread(target=self.policy_client,
                                        args=(random.Random(self.rng.random()),)))
        threads.append(threading.Thread(target=self.exclusion_client,
                                        args=(random.Random(self.rng.random()),)))
        for t in threads:
            t.start()
        time.sleep(life_seconds)
        self.alive_until = time.monotonic()
        self.service.kill()
        self.stop.set()
        for t in threads:
            t.join()


def read_state(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return None
    try:
        state = json.loads(raw)
    except ValueError as e:
        raise Failure("the state file does not parse (%s):\n%r" % (e, raw[:2000]))
    if not isinstance(state, dict) or state.get("version") != 1:
        raise Failure("the state file has no format version 1:\n%r" % raw[:2000])
    return state


LOCAL_TITLE = re.compile(r"^ *(-?\d+): ")
LOCAL_PORT = re.compile(r"   (?:Port|Serial): (.*)$")


def local_devices_listed(listing):
    """busid -> (identifier, excluded) of the local part of a listing."""
    local = {}
    part = listing.split("List of USB Servers and remote devices:")[0]
    lines = part.split("\n")
    for i, line in enumerate(lines):
        m = LOCAL_TITLE.match(line)
        if m and i + 2 < len(lines):
            port = LOCAL_PORT.search(lines[i + 1])
            if port:
                local[port.group(1)] = (int(m.group(1)), "in exclusion list" in lines[i + 2])
    return local


def check(ledger, state, listing, round_no):
    problems = []
    servers = {}
    if state is not None:
        for s in state["servers"]:
            servers[(s["address"], s["port"])] = (s["id"], s["flags"])
        next_id = state["nextServerId"]
        if next_id < ledger.next_server_id:
            problems.append("nextServerId went back from %d to %d" % (ledger.next_server_id, next_id))
        ledger.next_server_id = next_id
    for key, want in sorted(ledger.servers.items()):
        have = servers.get(key)
        if want == UNKNOWN:
            ledger.servers[key] = ABSENT if have is None else have[1]
        elif want == ABSENT and have is not None:
            problems.append("%s:%d was removed (acknowledged) but is back as server %d" % (key + (have[0],)))
        elif want != ABSENT and have is None:
            problems.append("%s:%d was added (acknowledged) but is gone" % key)
        elif want != ABSENT and have[1] != want:
            problems.append("%s:%d has flags %d, acknowledged %d" % (key + (have[1], want)))
    for key, (sid, _) in servers.items():
        if key not in ledger.servers:
            problems.append("%s:%d is in the file but was never asked for" % key)
        old = ledger.server_ids.get(key)
        if old is not None and old != sid:
            problems.append("%s:%d changed its identifier from %d to %d" % (key + (old, sid)))
        owner = ledger.ids_seen.get(sid)
        if owner is not None and owner != key:
            problems.append("identifier %d of %s:%d was given again to %s:%d" % ((sid,) + owner + key))
        if sid >= ledger.next_server_id:
            problems.append("server %d is not below nextServerId %d" % (sid, ledger.next_server_id))
        ledger.server_ids[key] = sid
        ledger.ids_seen[sid] = key

    client = {"mode": 0, "serials": []}
    if state is not None:
        p = state["policies"]["client"]
        client = {"mode": p["mode"], "serials": [r["serial"] for r in p["rules"]]}
    if ledger.policy == UNKNOWN:
        ledger.policy = client
    elif ledger.policy != client:
        problems.append("client policy is %r, acknowledged %r" % (client, ledger.policy))

    # Local devices keep their identifiers, and the exclusions acknowledged.
    stored = {}
    if state is not None:
        for d in state["devices"]:
            if d["serverId"] == 0:
                stored[d["busid"]] = (d["id"], bool(d["flags"] & 2))
    listed = local_devices_listed(listing)
    for busid, want in sorted(ledger.local.items()):
        have = stored.get(busid, (None, False))
        if have[0] is not None and have[0] != ledger.local_ids[busid]:
            problems.append("local device %s is stored as %d, listed first as %d"
                            % (busid, have[0], ledger.local_ids[busid]))
        if listed.get(busid, (None,))[0] != ledger.local_ids[busid]:
            problems.append("local device %s is listed as %r, first as %d"
                            % (busid, listed.get(busid), ledger.local_ids[busid]))
        if want == UNKNOWN:
            ledger.local[busid] = have[1]
        elif want != have[1]:
            problems.append("local device %s: excluded %s in the file, acknowledged %s"
                            % (busid, have[1], want))
        if busid in listed and listed[busid][1] != ledger.local[busid]:
            problems.append("local device %s: the listing says excluded %s, the file %s"
                            % (busid, listed[busid][1], ledger.local[busid]))

    # What the service shows after the restart is what the file holds.
    shown = {}
    lines = listing.split("\n")
    for i, line in enumerate(lines):
        m = SERVER_LINE.match(line)
        if m:
            mode = MODE_LINE.match(lines[i + 1]) if i + 1 < len(lines) else None
            flags = 1 if mode and mode.group(1) == "auto-connect" else 0
            shown[(m.group(2), int(m.group(3)))] = (int(m.group(1)), flags)
    if shown != servers:
        problems.append("the listing shows %r, the file holds %r" % (shown, servers))
    if problems:
        raise Failure("after restart %d:\n  %s" % (round_no, "\n  ".join(problems)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--service", required=True)
    ap.add_argument("--shell", required=True)
    ap.add_argument("--sysfs", required=True)
    ap.add_argument("--rounds", type=int, default=50)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()
    args.service = os.path.abspath(args.service)
    args.shell = os.path.abspath(args.shell)
    args.sysfs = os.path.abspath(args.sysfs)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print("seed %d" % seed, flush=True)
    rng = random.Random(seed)

    work = tempfile.mkdtemp(prefix="varenta-crash-")
    for d in ("pipe", "registry", "state"):
        os.makedirs(os.path.join(work, d))
    service = Service(args, work)
    ledger = Ledger()
    state_path = os.path.join(work, "state", "config.json")
    status = 1
    try:
        service.start()
        code, listing, err = run_shell(service, ["-list"])
        for busid, (did, excluded) in local_devices_listed(listing).items():
            ledger.local[busid] = excluded
            ledger.local_ids[busid] = did
        if not ledger.local:
            raise Failure("no local devices listed from %s:\n%s" % (args.sysfs, listing))
        for round_no in range(1, args.rounds + 1):
            # Lives from a few requests long to a good many.
            Round(service, ledger, rng, args.clients).run(rng.uniform(0.02, 0.6))
            if ledger.lost:
                raise Failure("round %d: requests failed while the service was up:\n%s\n%s"
                              % (round_no, "\n".join(ledger.lost[:5]), service.read_log()))
            state = read_state(state_path)
            leftovers = sorted(set(os.listdir(os.path.join(work, "state"))) - KEPT_FILES)
            if leftovers:
                ledger.mid_save += 1
            service.start()
            code, listing, err = run_shell(service, ["-list"])
            if code != 0:
                raise Failure("-list after restart %d: status %s\n%s" % (round_no, code, err))
            check(ledger, state, listing, round_no)
            if leftovers and state is not None:
                # A crash mid-save may leave a new file; the next start must
                # clear it, never load it.
                now = set(os.listdir(os.path.join(work, "state"))) - KEPT_FILES
                if now & set(leftovers):
                    raise Failure("restart %d left %r in the state directory" % (round_no, sorted(now)))
        service.stop()
        with ledger.lock:
            present = sum(1 for v in ledger.servers.values() if v not in (ABSENT, UNKNOWN))
            print("%d rounds passed: %d changes acknowledged (%s), %d cut off by the kill, "
                  "%d kills during a save, %d servers and %d policy rules at the end"
                  % (args.rounds, sum(ledger.acknowledged.values()),
                     ", ".join("%s %d" % kv for kv in sorted(ledger.acknowledged.items())),
                     ledger.cut_off, ledger.mid_save, present,
                     len(ledger.policy["serials"]) if ledger.policy != UNKNOWN else -1))
        status = 0
    except Failure as e:
        print("FAILED (seed %d): %s" % (seed, e))
        args.keep = True
    finally:
        service.kill()
        if args.keep:
            print("work directory kept: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
