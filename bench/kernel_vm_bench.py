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
            the unbind's return;
  tls       the same stick through three servers of one service: usbipd
            itself (the kernel's usbip-host sends straight to the socket),
            usbipd behind a plain user-space hop (socat: what stunnel costs
            beside its cipher), and usbipd behind stunnel with `tls = yes`
            (kernel TLS under vhci_hcd), in rounds (the order turned each
            round): for each, -connect to the disk reading its bytes, then
            dd of the whole backing file from the attached disk (O_DIRECT,
            past the page cache). Beside them, the cipher's own cost in
            this VM (openssl speed).

Prints each run, the medians and the ratios over clear; exits non-zero
when a run fails.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "kernel"))

import vm_kernel as K  # noqa: E402
import vm_suite  # noqa: E402
import vm_tls as T  # noqa: E402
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


# The throughput runs read a larger disk than the cases do.
TLS_DISK_BYTES = 16 << 20
CLEAR = "127.0.0.1:3240"
HOP_PORT = 3243
HOP = "127.0.0.1:%d" % HOP_PORT
TLS = "127.0.0.1:%d" % T.TLS_PORT
NAMES = {CLEAR: "clear", HOP: "hop", TLS: "tls"}


def tls_service(s):
    """One service with both ways to the stick: the TLS server from the
    administrator's file, the clear one added through the shell."""
    s.tls_setup()
    # The reattach runs leave the stick attached for the service before.
    for p in K.ports_in_use():
        K.usbip_detach(p.port)
    conf = os.path.join(s.tls_work, "bench-conf")
    os.makedirs(conf, exist_ok=True)
    K.write(os.path.join(conf, "varentad.conf"), "\n".join([
        '[server "%s"]' % TLS, "tls = yes", "tls-ca = " + s.pki.ca, "tls-cert = " + s.pki.client,
        "tls-key = " + s.pki.client_key]) + "\n")
    s.new_service(config_dir=conf)
    s.hop = subprocess.Popen(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,fork,reuseaddr" % HOP_PORT,
                              "TCP:127.0.0.1:3240"], stdin=subprocess.DEVNULL)
    K.wait_for("socat listening", lambda: T.listening(HOP_PORT))
    for server in (CLEAR, HOP):
        out, err, status = s.shell("-addserver", server)
        if status != 0:
            raise K.KernelError("addserver %s: %r %r %d" % (server, out, err, status))


def all_available(s):
    """Nothing attached, the stick listed available through every server."""
    K.wait_for("no port in use", lambda: not K.ports_in_use(), 20)
    K.wait_for("no device below vhci_hcd", lambda: not K.vhci_usb_devices(), 20)
    K.wait_for("the stick available through every server", lambda: [
        d[4] for d in s.listing().device(STICK)] == [vm_suite.AVAILABLE] * len(NAMES), 30, 0.2)


def dd_seconds(dev, size):
    start = time.monotonic()
    K.sh("dd", "if=" + dev, "of=/dev/null", "bs=1M", "count=%d" % (size >> 20), "iflag=direct",
         timeout=600)
    return time.monotonic() - start


def through(s, server):
    """-connect through `server` to the disk reading; (connect s, dd s)."""
    target = ["-server", server, "-vid", "%04x" % STICK[0], "-pid", "%04x" % STICK[1]]
    start = time.monotonic()
    out, err, status = s.shell("-connect", *target)
    if (out, status) != (CONNECTED, 0):
        raise K.KernelError("connect through %s: %r %r %d" % (server, out, err, status))
    why = K.disk_reads(s.stick, step=0.01)
    if why:
        raise K.KernelError(why)
    connect = time.monotonic() - start
    K.write("/proc/sys/vm/drop_caches", "3")
    read = dd_seconds(K.vhci_disk(s.stick), s.stick_bytes)
    out, err, status = s.shell("-disconnect", *target)
    if (out, status) != (DISCONNECTED, 0):
        raise K.KernelError("disconnect through %s: %r %r %d" % (server, out, err, status))
    return connect, read


def negotiated(s):
    """The cipher suite stunnel took last, from its log."""
    found = re.findall(r"TLSv1\.\d ciphersuite: (\S+)", K.read(s.stunnel.log))
    return found[-1] if found else "?"


def cipher_seconds(suite, size):
    """What the cipher alone costs a stick read over TLS in this VM: the
    disk's bytes sealed once (stunnel) and opened once (the kernel), at
    the rate of OpenSSL's own AEAD loop on 16 KiB records."""
    name = "chacha20-poly1305" if "CHACHA" in suite else (
        "aes-128-gcm" if "128" in suite else "aes-256-gcm")
    out = K.sh("openssl", "speed", "-seconds", "2", "-bytes", "16384", "-evp", name,
               timeout=120).stdout
    rate = float(re.search(r"^\S+\s+([\d.]+)k\s*$", out, re.M).group(1)) * 1000
    return name, 2 * size / rate


def tls_rounds(s, rounds):
    runs = {server: [] for server in NAMES}
    for i in range(rounds):
        order = [CLEAR, HOP, TLS]
        order = order[i % 3:] + order[:i % 3]
        for server in order:
            all_available(s)
            runs[server].append(through(s, server))
            connect, read = runs[server][-1]
            say("tls round %d: %-5s connect to disk %.2f s, dd of %d MiB %.2f s (%.2f MiB/s)" % (
                i + 1, NAMES[server], connect, s.stick_bytes >> 20, read,
                (s.stick_bytes >> 20) / read))
    all_available(s)
    return runs


def tls_report(runs, rounds, cipher):
    """Medians, and the medians of each round's ratio to the clear run."""
    mib = TLS_DISK_BYTES >> 20
    clear = runs[CLEAR]
    for server in (HOP, TLS):
        c = statistics.median(r[0] for r in runs[server])
        d = statistics.median(r[1] for r in runs[server])
        connect_ratio = statistics.median(r[0] / b[0] for b, r in zip(clear, runs[server]))
        read_ratio = statistics.median(b[1] / r[1] for b, r in zip(clear, runs[server]))
        say("%s over clear, median of %d rounds: connect to disk %.2f s (ratio %.2f), dd of %d MiB "
            "%.2f s, %.2f MiB/s (throughput ratio %.2f)" % (NAMES[server], rounds, c, connect_ratio,
                                                            mib, d, mib / d, read_ratio))
    cc = statistics.median(r[0] for r in clear)
    cd = statistics.median(r[1] for r in clear)
    say("clear, median of %d: connect to disk %.2f s, dd of %d MiB %.2f s, %.2f MiB/s"
        % (rounds, cc, mib, cd, mib / cd))
    hop = statistics.median(r[1] for r in runs[HOP])
    tls = statistics.median(r[1] for r in runs[TLS])
    say("the read: the plain hop %+.2f s against clear, TLS %+.2f s against the hop; the cipher "
        "alone (%s, sealed by stunnel and opened by the kernel, at openssl speed's rate) %.2f s"
        % (hop - cd, tls - hop, cipher[0], cipher[1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--tls-rounds", type=int, default=5)
    args = parser.parse_args()
    args.verbose, args.only = False, None
    s = Suite(args)
    K.DISK_BYTES = TLS_DISK_BYTES
    s.stick_bytes = TLS_DISK_BYTES
    try:
        s.setup(storage_params=())
        K.modprobe("vhci-hcd")
        s.new_service()
        s.add_server()
        mine, debian = connect_pairs(s, args.pairs)
        seen, back = reattach_runs(s, args.runs)
        if args.tls_rounds:
            tls_service(s)
            runs = tls_rounds(s, args.tls_rounds)
            say("negotiated: %s" % negotiated(s))
            cipher = cipher_seconds(negotiated(s), TLS_DISK_BYTES)
    except (K.KernelError, vm_suite.Failure, subprocess.TimeoutExpired) as e:
        say("bench failed: %s" % e)
        if s.S is not None:
            say(s.S.log())
        return 1
    finally:
        if s.S is not None:
            s.S.stop()
        if getattr(s, "hop", None) is not None:
            s.hop.terminate()
    if mine:
        m, d = statistics.median(mine), statistics.median(debian)
        say("connect to disk, median of %d: varentash %.2f s, usbip attach %.2f s, ratio %.2f"
            % (args.pairs, m, d, m / d))
    if seen:
        say("drop to re-attach, median of %d: drop seen %.3f s, disk reading again %.2f s"
            % (args.runs, statistics.median(seen), statistics.median(back)))
    if args.tls_rounds:
        tls_report(runs, args.tls_rounds, cipher)
    return 0


if __name__ == "__main__":
    sys.exit(main())
