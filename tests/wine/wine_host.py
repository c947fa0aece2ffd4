"""The end-to-end driver's host for the Windows build under Wine.

run_e2e.py --wine loads this module in place of its NativeHost. The shell
and the peer are the Windows programs, started through `wine` in the
prefix that WINEPREFIX names (tests/wine/run-wine-tests.sh sets it up and
keeps one Wine server running). The peer serves the real named pipe.

What a case stages, and how:
- pipe "peer": the peer program serves the pipe; "none" and "stale": no
  peer runs. Windows has no stale socket file: a pipe name with nobody
  serving it is simply no pipe, which is what both cases expect.
- registry: the service's key under HKEY_LOCAL_MACHINE is deleted and
  written again with `wine reg import`, each value as REG_BINARY of its
  exact length.
- service: the systemd answer of a case is turned into the Windows state
  and start type that the POSIX layer reads out of it, and the stand-in
  service program (tests/wine/standin_service.cc) installs and starts
  "varentasvc" that way. A case whose service manager cannot be asked at
  all ("no-systemctl", "fail") is not run: Wine's service manager is
  always there.

Registry, service and pipe name are one per prefix, so the cases run one at
a time (max_jobs); the registry and service are staged only when a case
needs a state other than the one already staged.
"""

import os
import shutil
import subprocess
import tempfile

from run_e2e import NativeHost

SERVICE_KEY = r"HKEY_LOCAL_MACHINE\Software\Kestrane LLC\Varenta Client\6.0"
SERVICE_DEFAULTS = {
    "LoadState": "loaded",
    "ActiveState": "active",
    "UnitFileState": "enabled",
    "FreezerState": "running",
}
STAGE_SECONDS = 30


def windows_path(path):
    """The path as a Windows program sees it: Wine's Z: drive is /."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def service_target(service):
    """The case's service as ("absent",) or (state, start type), following
    the platform notes' reading of systemctl's answer."""
    state = dict(SERVICE_DEFAULTS)
    state.update(service or {})
    if state["LoadState"] == "not-found":
        return ("absent",)
    if state["ActiveState"] == "deactivating":
        current = 3
    elif state["FreezerState"] == "freezing":
        current = 6
    elif state["FreezerState"] == "frozen":
        current = 7
    elif state["ActiveState"] in ("active", "reloading"):
        current = 4
    elif state["ActiveState"] == "activating":
        current = 2
    else:
        current = 1
    unit = state["UnitFileState"]
    start = 4 if unit in ("masked", "masked-runtime") else 3 if unit == "disabled" else 2
    return (current, start)


def registry_file(values):
    """A .reg text that deletes the key and, unless values is None, makes it
    again with exactly these REG_BINARY values."""
    lines = ["Windows Registry Editor Version 5.00", "", "[-%s]" % SERVICE_KEY, ""]
    if values is not None:
        lines.append("[%s]" % SERVICE_KEY)
        for name, data in sorted(values.items()):
            escaped = name.replace("\\", "\\\\").replace('"', '\\"')
            lines.append('"%s"=hex:%s' % (escaped, ",".join("%02x" % b for b in data)))
        lines.append("")
    return "\r\n".join(lines) + "\r\n"


class WineHost(NativeHost):
    """Launches the Windows programs under Wine and stages the registry and
    the service control manager for them."""

    max_jobs = 1

    def __init__(self, shell, peer, standin=None, wine=None):
        NativeHost.__init__(self, shell, peer)
        self.standin = os.path.abspath(standin or os.path.join(
            os.path.dirname(self.peer), "wine", "varenta-standin-service.exe"))
        self.wine = wine or shutil.which("wine") or "wine"
        self.staged_registry = object()  # nothing known yet
        self.staged_service = None

    def console_bytes(self, text):
        # The C runtime's text mode writes every "\n" as "\r\n".
        return text.replace(b"\n", b"\r\n")

    def skip_reason(self, case):
        if case.service in ("no-systemctl", "fail"):
            return ("the service control manager cannot be made unreachable under Wine "
                    "(case wants %r)" % case.service)
        return None

    def _env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VARENTA_")}
        env.setdefault("WINEDEBUG", "-all")
        env.setdefault("WINEARCH", "win32")
        return env

    def _run_quietly(self, env, args, what):
        # Output into a file, never a pipe: a service started now inherits
        # the standard handles and would keep a pipe open.
        with tempfile.TemporaryFile() as out:
            status = subprocess.call([self.wine] + args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=out, timeout=STAGE_SECONDS)
            if status != 0:
                out.seek(0)
                raise RuntimeError("%s failed (%d): %s" % (
                    what, status, out.read().decode("latin-1").strip()))

    def _stage_registry(self, work, env, values):
        if values == self.staged_registry:
            return
        path = os.path.join(work, "service.reg")
        with open(path, "w", encoding="latin-1", newline="") as f:
            f.write(registry_file(values))
        self.staged_registry = object()  # unknown until the import is done
        self._run_quietly(env, ["reg", "import", windows_path(path)], "reg import")
        self.staged_registry = None if values is None else dict(values)

    def _stage_service(self, env, target):
        if target == self.staged_service:
            return
        self.staged_service = None
        self._run_quietly(env, [self.standin, "--stage"] + [str(t) for t in target],
                          "staging the service %r" % (target,))
        self.staged_service = target

    def stage(self, work, case):
        env = self._env()
        # With a peer serving the pipe the shell never asks the registry or
        # the service manager, so their state is left as it is unless the
        # case names one.
        if case.pipe != "peer" or case.registry is not None:
            self._stage_registry(work, env, case.registry)
        if case.pipe != "peer" or case.service is not None:
            self._stage_service(env, service_target(case.service))
        return env

    def start_peer(self, work, env, scenario_path, log_path, ready_path):
        errors = open(os.path.join(work, "peer.stderr"), "wb")
        return subprocess.Popen(
            [self.wine, self.peer, "--scenario", windows_path(scenario_path),
             "--log", windows_path(log_path), "--ready", windows_path(ready_path)],
            env=env, stdin=subprocess.DEVNULL, stdout=errors, stderr=errors, cwd=work)

    def run_shell(self, work, env, args, timeout, merged=False):
        return NativeHost.run_shell(_Launch(self.wine), work, env, [self.shell] + args, timeout,
                                    merged)


class _Launch:
    """What NativeHost.run_shell needs of its host: the program to start."""

    def __init__(self, program):
        self.shell = program
