#!/usr/bin/python3
"""Timings against the real kernel, in the VM that
tests/kernel/run_kernel_suite.sh boots (bench/kernel_vm_bench.sh):

  connect   varentash -connect to the attached stick's disk reading its
            bytes, against Debian's `usbip attach` to the same, in pairs
            (alternating which goes first), usb-storage with its shipped
            1 s settle delay;
  reattach  an auto-connect stick dropped at the server (`usbip unbind`):
            the drop seen by the service (its restart record of the port
            removed), then `usbip bind` and the stick attached again with its
            disk reading, the service polling every second; both timed from
            the unbind's return.

Prints each run and the medians; exits non-zero when a run fails.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "kernel"))

import vm_kernel as K  # noqa: E402
import vm_suite  # noqa: E402
from vm_suite import CONNECTED, DEVICE_AUTO, DISCONNECTED, STICK, Suite  # noqa: E402


def say(text):
    """A line of the report, on its way to the host at once."""
    sys.stdout.write(text + "\n")
    sys.stdout.flush()
    os.fsync(sys.stdout.fileno())


def ours(s):
    ident = s.ident(STICK)
    start = time.monotonic()
    out, err, status = s.shell("-connect", ident)
    if (out, status) != (CONNECTED, 0):
        raise K.KernelError("connect: %r %r %d" % (out, err, status))
    why = K.disk_reads(s.stick, step=0.01)
    if why:
        raise K.KernelError(why)
    took = time.monotonic() - start
    out, err, status = s.shell("-disconnect", ident)
    if (out, status) != (DISCONNECTED, 0):
        raise K.KernelError("disconnect: %r %r %d" % (out, err, status))
    return took


def theirs(s):
    start = time.monotonic()
    port = K.usbip_attach(s.stick_busid)
    why = K.disk_reads(s.stick, step=0.01)
    if why:
        raise K.KernelError(why)
    took = time.monotonic() - start
    K.usbip_detach(port)
    return took


def settle(s):
    """Nothing attached, the stick listed available again."""
    K.wait_for("no port in use", lambda: not K.ports_in_use(), 20)
    K.wait_for("no device below vhci_hcd", lambda: not K.vhci_usb_devices(), 20)
    s.wait_status(STICK, vm_suite.AVAILABLE)


def connect_pairs(s, pairs):
    mine, debian = [], []
    for i in range(pairs):
        order = [("varentash -connect", ours, mine), ("usbip attach", theirs, debian)]
        if i % 2:
            order.reverse()
        for name, run, into in order:
            settle(s)
            into.append(run(s))
            say("connect pair %d: %-18s %.2f s to the disk" % (i + 1, name, into[-1]))
    settle(s)
    return mine, debian


def reattach_runs(s, runs):
    ident = s.ident(STICK)
    out, err, status = s.shell("-autoconnect", "on", ident)
    if (out, status) != (DEVICE_AUTO, 0):
        raise K.KernelError("autoconnect: %r %r %d" % (out, err, status))
    seen, back = [], []
    records = os.path.join(s.S.state_dir, "vhci")
    for i in range(runs):
        K.wait_for("the stick attached", lambda: K.port_of(s.stick) is not None, 30)
        if K.disk_reads(s.stick):
            raise K.KernelError("no disk before the drop")
        port = K.port_of(s.stick)
        record = os.path.join(records, "port%d" % port)
        K.wait_for("the port's record", lambda: os.path.exists(record), 10)
        # Timed from the unbind's return: the usbip command's own start-up
        # under TCG is not the service's.
        K.unbind(s.stick_busid)
        start = time.monotonic()
        K.wait_for("the drop seen", lambda: not os.path.exists(record), 20, 0.002)
        seen.append(time.monotonic() - start)
        K.bind(s.stick_busid)
        K.wait_for("the stick attached again", lambda: K.port_of(s.stick) is not None, 30, 0.01)
        why = K.disk_reads(s.stick, step=0.01)
        if why:
            raise K.KernelError(why)
        back.append(time.monotonic() - start)
        say("reattach %d: drop seen %.3f s after the unbind, disk reading again after %.2f s"
            % (i + 1, seen[-1], back[-1]))
    return seen, back


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    args.verbose, args.only = False, None
    s = Suite(args)
    try:
        s.setup(storage_params=())
        K.modprobe("vhci-hcd")
        s.new_service()
        s.add_server()
        mine, debian = connect_pairs(s, args.pairs)
        seen, back = reattach_runs(s, args.runs)
    except (K.KernelError, vm_suite.Failure, subprocess.TimeoutExpired) as e:
        say("bench failed: %s" % e)
        if s.S is not None:
            say(s.S.log())
        return 1
    finally:
        if s.S is not None:
            s.S.stop()
    m, d = statistics.median(mine), statistics.median(debian)
    say("connect to disk, median of %d: varentash %.2f s, usbip attach %.2f s, ratio %.2f"
        % (args.pairs, m, d, m / d))
    say("drop to re-attach, median of %d: drop seen %.3f s, disk reading again %.2f s"
        % (args.runs, statistics.median(seen), statistics.median(back)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
