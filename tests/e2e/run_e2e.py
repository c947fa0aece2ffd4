#!/usr/bin/env python3
"""Runs the real varentash binary against the varenta-peer program.

    run_e2e.py --shell PATH --peer PATH --cases DIR [-k SUBSTRING] [-j N]

Each case runs in a fresh temporary directory of its own (see README.md for
the case format). The run ends with a line "N passed, M failed" and a
non-zero exit status when any case failed.
"""

import argparse
import concurrent.futures
import difflib
import importlib.util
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

PIPE_NAME = "7C5E2A19-6F4D-4e83-B0E6-3D9A51F2C807"
SERVICE_KEY = ("HKEY_LOCAL_MACHINE", "Software", "Kestrane LLC", "Varenta Client", "6.0")
SERVICE_DEFAULTS = {
    "LoadState": "loaded",
    "ActiveState": "active",
    "UnitFileState": "enabled",
    "FreezerState": "running",
}
PEER_READY_SECONDS = 10

# Cases run on many threads. A child forked while another thread has a fake
# systemctl open for writing holds that file open until its exec, and the
# shell that runs the script meanwhile fails with "text file busy". No fork
# happens while a script is being written.
SPAWN_LOCK = threading.Lock()


class Case:
    """One run of the shell and what it must show."""

    def __init__(self, name, args, scenario="", stdout=b"", stderr=b"", status=0,
                 requests=None, pipe="peer", registry=None, service=None, timeout=10):
        if pipe not in ("peer", "none", "stale"):
            raise ValueError("case %r: pipe must be peer, none or stale" % name)
        if not (service is None or isinstance(service, dict)
                or service in ("no-systemctl", "fail")):
            raise ValueError("case %r: bad service %r" % (name, service))
        self.name = name
        self.args = list(args)
        self.scenario = "\n".join(scenario) if isinstance(scenario, (list, tuple)) else scenario
        self.stdout = stdout
        self.stderr = stderr
        self.status = status
        self.requests = None if requests is None else list(requests)
        self.pipe = pipe
        self.registry = registry
        self.service = service
        self.timeout = timeout
        self.full_name = name  # the driver prefixes the file's stem


class Outcome:
    def __init__(self, stdout, stderr, status, requests, problems=()):
        self.stdout = stdout
        self.stderr = stderr
        self.status = status
        self.requests = requests
        self.problems = list(problems)
        self.work = None  # the case's directory, when kept


class NativeHost:
    """Launches the Linux programs and stages the registry and the service
    manager the way the POSIX platform layer reads them."""

    def __init__(self, shell, peer):
        self.shell = os.path.abspath(shell)
        self.peer = os.path.abspath(peer)

    # What a program prints for a "\n" on this host's console.
    def console_bytes(self, text):
        return text

    def stage(self, work, case):
        """Prepares the directory and returns the environment of both
        programs."""
        pipe_dir = os.path.join(work, "pipe")
        registry_dir = os.path.join(work, "registry")
        bin_dir = os.path.join(work, "bin")
        for d in (pipe_dir, registry_dir, bin_dir):
            os.makedirs(d)
        if case.registry is not None:
            key = os.path.join(registry_dir, *SERVICE_KEY)
            os.makedirs(key)
            for value, data in case.registry.items():
                with open(os.path.join(key, value), "wb") as f:
                    f.write(data)
        self._stage_service(bin_dir, case.service)
        if case.pipe == "stale":
            self._stale_socket(os.path.join(pipe_dir, PIPE_NAME))
        env = {k: v for k, v in os.environ.items() if not k.startswith("VARENTA_")}
        env["VARENTA_PIPE_DIR"] = pipe_dir
        env["VARENTA_REGISTRY_DIR"] = registry_dir
        # Only the fake commands: the host's own service manager never answers.
        env["PATH"] = bin_dir
        return env

    @staticmethod
    def _stage_service(bin_dir, service):
        if service == "no-systemctl":
            return
        if service == "fail":
            body = "exit 1\n"
        else:
            state = dict(SERVICE_DEFAULTS)
            state.update(service or {})
            body = "".join("printf '%%s\\n' '%s=%s'\n" % (k, v) for k, v in state.items())
            body += "exit 0\n"
        path = os.path.join(bin_dir, "systemctl")
        with SPAWN_LOCK:
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)

    @staticmethod
    def _stale_socket(path):
        # Bound, never listening, then closed: the file stays with nobody
        # behind it.
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        s.close()

    def start_peer(self, work, env, scenario_path, log_path, ready_path):
        errors = open(os.path.join(work, "peer.stderr"), "wb")
        with SPAWN_LOCK:
            return subprocess.Popen(
                [self.peer, "--scenario", scenario_path, "--log", log_path, "--ready", ready_path],
                env=env, stdin=subprocess.DEVNULL, stdout=errors, stderr=errors, cwd=work)

    def stop_peer(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    def run_shell(self, work, env, args, timeout):
        """Returns (stdout, stderr, status), or raises TimeoutError."""
        out_path = os.path.join(work, "shell.stdout")
        err_path = os.path.join(work, "shell.stderr")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            with SPAWN_LOCK:
                proc = subprocess.Popen([self.shell] + args, env=env, stdin=subprocess.DEVNULL,
                                        stdout=out, stderr=err, cwd=work)
            try:
                status = proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                raise TimeoutError("the shell did not end within %s s" % timeout)
        with open(out_path, "rb") as f:
            stdout = f.read()
        with open(err_path, "rb") as f:
            stderr = f.read()
        return stdout, stderr, status


def wait_for_ready(proc, ready_path):
    deadline = time.monotonic() + PEER_READY_SECONDS
    while time.monotonic() < deadline:
        if os.path.exists(ready_path):
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.01)
    return False


def read_log(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1").splitlines()
    except OSError:
        return []


def run_case(host, case, keep):
    work = tempfile.mkdtemp(prefix="varenta-e2e-")
    outcome = None
    try:
        outcome = run_in(host, case, work)
        return outcome
    finally:
        if keep:
            if outcome is not None:
                outcome.work = work
        else:
            shutil.rmtree(work, ignore_errors=True)


def run_in(host, case, work):
    peer = None
    log_path = os.path.join(work, "requests.log")
    try:
        env = host.stage(work, case)
        if case.pipe == "peer":
            scenario_path = os.path.join(work, "scenario")
            with open(scenario_path, "w", encoding="latin-1") as f:
                f.write(case.scenario)
            ready_path = os.path.join(work, "ready")
            peer = host.start_peer(work, env, scenario_path, log_path, ready_path)
            if not wait_for_ready(peer, ready_path):
                with open(os.path.join(work, "peer.stderr"), "rb") as f:
                    detail = f.read().decode("latin-1").strip()
                return Outcome(b"", b"", None, [], ["the peer did not start: " + detail])
        try:
            stdout, stderr, status = host.run_shell(work, env, case.args, case.timeout)
        except TimeoutError as e:
            return Outcome(b"", b"", None, read_log(log_path), [str(e)])
        if peer is not None:
            host.stop_peer(peer)
            peer = None
        return Outcome(stdout, stderr, status, read_log(log_path))
    finally:
        if peer is not None:
            host.stop_peer(peer)


def byte_lines(data):
    return [repr(line)[1:] for line in data.splitlines(keepends=True)] or ["b''"]


def diff(label, expected, actual):
    lines = difflib.unified_diff(expected, actual, "expected " + label, "actual " + label,
                                 lineterm="", n=2)
    return "\n".join("    " + line for line in lines)


def compare(host, case, outcome):
    """The readable differences between what the case expects and what ran."""
    found = list(outcome.problems)
    if outcome.status is None:
        return found
    for label, expected, actual in (("stdout", case.stdout, outcome.stdout),
                                    ("stderr", case.stderr, outcome.stderr)):
        expected = host.console_bytes(expected)
        if expected != actual:
            found.append(diff(label, byte_lines(expected), byte_lines(actual)))
    if case.status != outcome.status:
        found.append("    exit status: expected %d, got %d" % (case.status, outcome.status))
    if case.requests is not None and case.requests != outcome.requests:
        found.append(diff("requests", case.requests, outcome.requests))
    return found


def load_cases(directory):
    # The case files import the driver by name; give them this very module.
    sys.modules.setdefault("run_e2e", sys.modules[__name__])
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    cases = []
    for entry in sorted(os.listdir(directory)):
        if not entry.endswith(".py") or entry.startswith("_"):
            continue
        stem = entry[:-3]
        found = importlib.util.spec_from_file_location("e2e_cases_" + stem,
                                                      os.path.join(directory, entry))
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        names = set()
        for case in getattr(module, "CASES", []):
            if case.name in names:
                raise ValueError("%s: two cases named %r" % (entry, case.name))
            names.add(case.name)
            case.full_name = stem + "." + case.name
            cases.append(case)
    return cases


def make_host(options):
    if options.wine:
        # The Windows build's host lives with the Wine scripts; it builds on
        # this very module.
        sys.modules.setdefault("run_e2e", sys.modules[__name__])
        sys.path.insert(0, os.path.join(HERE, "..", "wine"))
        from wine_host import WineHost
        return WineHost(options.shell, options.peer)
    return NativeHost(options.shell, options.peer)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shell", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--cases", required=True)
    parser.add_argument("-k", dest="select", default="", help="run only cases whose name holds this")
    parser.add_argument("-j", dest="jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("-v", dest="verbose", action="store_true", help="list every case")
    parser.add_argument("--keep", action="store_true", help="keep each case's directory")
    parser.add_argument("--wine", action="store_true",
                        help="the shell and peer are Windows programs: run them under Wine")
    options = parser.parse_args(argv)

    host = make_host(options)
    cases = [c for c in load_cases(options.cases) if options.select in c.full_name]
    # A host may be unable to show a case, and may share state between cases.
    skip_reason = getattr(host, "skip_reason", lambda case: None)
    skipped = [(c, skip_reason(c)) for c in cases if skip_reason(c)]
    for case, reason in skipped:
        print("NOT RUN " + case.full_name + ": " + reason)
    cases = [c for c in cases if not skip_reason(c)]
    jobs = min(options.jobs, getattr(host, "max_jobs", None) or options.jobs)
    passed = failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = [(case, pool.submit(run_case, host, case, options.keep)) for case in cases]
        for case, future in futures:
            try:
                outcome = future.result()
                problems = compare(host, case, outcome)
                if problems and outcome.work:
                    problems.append("    kept " + outcome.work)
            except Exception as e:  # a broken case must not hide the others
                problems = ["    driver error: %r" % (e,)]
            if problems:
                failed += 1
                print("FAIL " + case.full_name)
                for p in problems:
                    print(p)
            else:
                passed += 1
                if options.verbose:
                    print("ok   " + case.full_name)
    if skipped:
        print("%d not run on this host" % len(skipped))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
