"""The -list output: local devices, then the servers with their devices as
a tree, over snapshots that exercise every text of the listing."""

from run_e2e import Case
from texts import STARTUP_REQUESTS as START

HEAD = (b"\n================= VARENTA OPERATION SUCCESSFUL ===============\n\n"
        b"List of local USB devices:\n\n")
SERVERS = b"List of USB Servers and remote devices:\n"
CLOSING = b"\n===================== ======================= ===================\n\n"


def listing(local=b"", servers=b""):
    return HEAD + local + SERVERS + servers + CLOSING


LOCALHOST = 'server 0 0 0 "localhost" 127.0.0.1 0 0 0 0'
SERVER_1 = 'server 1 0 0 "192.168.0.10" 192.168.0.10 32032 0 0 0'
SERVER_1_HEAD = (b"\n   1: USB server at 192.168.0.10:32032\n"
                 b"      Mode: manual-connect   Status: connected\n")


def device(id, server, state=3, flags=0, user="0.0.0.0", timeout=0, vid=0x0441, pid=0x0012,
           triple=(0, 0, 0), name="Pad", nickname="", port_text="3-1", serial="", usb_port="3-1"):
    """A device directive of the peer's scenario."""
    return 'device %d %d %d %#x %s %d 0 0 0 0 %#x %#x 0 %d %d %d "%s" "%s" "%s" "%s" "%s"' % (
        id, server, state, flags, user, timeout, vid, pid, triple[0], triple[1], triple[2], name,
        nickname, port_text, serial, usb_port)


def local_block(id, title, status, port=b"Port: 3-1", ids=b"Vid: 0441   Pid: 0012", tail=b""):
    return (b"%4d: %s\n      %s   %s\n      Status: %s%s\n\n"
            % (id, title, ids, port, status, tail))


def remote_block(id, title, status, last, port=b"Port: 3-1", mode=b"manual-connect",
                 ids=b"Vid: 0441   Pid: 0012"):
    marker, cont = (b"`", b" ") if last else (b"|", b"|")
    return (b"   |\n   %s-%4d: %s\n   %s       %s   %s\n   %s       Mode: %-14s   Status: %s\n"
            % (marker, id, title, cont, ids, port, cont, mode, status))


def case(name, scenario, stdout):
    return Case(name, ["-list"], scenario=scenario, stdout=stdout, status=0, requests=START)


CASES = [
    case("empty", "", listing()),
    case("only the local machine, no devices", [LOCALHOST], listing()),
    case("server without devices", [SERVER_1], listing(servers=SERVER_1_HEAD)),
    Case("devices keyword", ["-list", "devices"], scenario=[SERVER_1],
         stdout=listing(servers=SERVER_1_HEAD), requests=START),
    Case("short form", ["-l"], scenario=[SERVER_1], stdout=listing(servers=SERVER_1_HEAD),
         requests=START),
    case("one local device", [LOCALHOST, device(7, 0)],
         listing(local_block(7, b"Pad", b"plugged, shared"))),
    case("three local devices", [LOCALHOST, device(1, 0, 0), device(2, 0, 2), device(12, 0, 5)],
         listing(local_block(1, b"Pad", b"plugged") + local_block(2, b"Pad", b"initializing")
                 + local_block(12, b"Pad", b"not plugged, shared"))),
    case("one remote device", [SERVER_1, device(4, 1)],
         listing(servers=SERVER_1_HEAD + remote_block(4, b"Pad", b"available for connection", True))),
    case("three remote devices", [SERVER_1, device(4, 1), device(5, 1, 6), device(6, 1, 5)],
         listing(servers=SERVER_1_HEAD
                 + remote_block(4, b"Pad", b"available for connection", False)
                 + remote_block(5, b"Pad", b"connected", False)
                 + remote_block(6, b"Pad", b"not plugged", True))),
    # Local devices of a snapshot without the local machine's entry are not kept.
    case("local devices without the local entry", [device(7, 0)], listing()),
]

# ---- Servers: address, callback, mode and state ----------------------------

SERVER_STATES = [b"connected", b"disconnected", b"server in black list", b"platform conflict",
                 b"version conflict", b"too many connections", b"unknown", b"unknown"]
CASES += [
    case("server state %d" % state,
         ['server 3 %d 0 "hub.lan" 10.0.0.3 7000 0 0 0' % state],
         listing(servers=b"\n   3: USB server at hub.lan:7000\n"
                         b"      Mode: manual-connect   Status: %s\n" % text))
    for state, text in zip([0, 1, 2, 3, 4, 5, 6, 0xFFFFFFFF], SERVER_STATES)
]
CASES += [
    case("server flags %d" % flags, ['server 3 0 0 "hub.lan" 10.0.0.3 7000 0 %d 0' % flags],
         listing(servers=b"\n   3: USB server at hub.lan:7000%s\n"
                         b"      Mode: %s   Status: connected\n" % (suffix, mode)))
    for flags, suffix, mode in [
        (1, b"", b"auto-connect  "),
        (2, b" - callback connection", b"manual-connect"),
        (3, b" - callback connection", b"auto-connect  "),
    ]
]
CASES += [
    case("servers in identifier order", [
        'server 9 0 0 "b" 10.0.0.9 2 0 0 0', 'server 2 0 0 "a" 10.0.0.2 1 0 0 0', device(1, 9)],
        listing(servers=b"\n   2: USB server at a:1\n      Mode: manual-connect   Status: connected\n"
                        b"\n   9: USB server at b:2\n      Mode: manual-connect   Status: connected\n"
                + remote_block(1, b"Pad", b"available for connection", True))),
]

# ---- Every device state, with and without the exclusion flag ------------------

EXCLUDED = 0x02
LOCAL_STATES = {
    0: (b"plugged", b"plugged, in exclusion list"),
    1: (b"unknown", b"unknown"),
    2: (b"initializing", b"initializing"),
    3: (b"plugged, shared", b"plugged, shared"),
    4: (b"in use by 10.1.2.3", b"in use by 10.1.2.3"),
    5: (b"not plugged, shared", b"not plugged, in exclusion list"),
    6: (b"unknown", b"unknown"),
    7: (b"unknown", b"unknown"),
    8: (b"unknown", b"unknown"),
    9: (b"in use by 10.1.2.3, inactive", b"in use by 10.1.2.3, inactive"),
    10: (b"", b""),
    0xFFFFFFFF: (b"", b""),
}
REMOTE_STATES = {
    0: (b"unknown", b"unknown"),
    1: (b"unknown", b"unknown"),
    2: (b"unknown", b"unknown"),
    3: (b"available for connection", b"available for connection, in exclusion list"),
    4: (b"in use by 10.1.2.3", b"in use by 10.1.2.3, in exclusion list"),
    5: (b"not plugged", b"not plugged, in exclusion list"),
    6: (b"connected", b"connected"),
    7: (b"disconnecting", b"disconnecting, in exclusion list"),
    8: (b"not available", b"not available, in exclusion list"),
    9: (b"in use by 10.1.2.3, inactive", b"in use by 10.1.2.3, inactive, in exclusion list"),
    10: (b"", b""),
    0xFFFFFFFF: (b"", b""),
}

for excluded in (0, 1):
    flags = EXCLUDED if excluded else 0
    states = sorted(LOCAL_STATES)
    CASES.append(case(
        "local states%s" % (", excluded" if excluded else ""),
        [LOCALHOST] + [device(i + 1, 0, s, flags, "10.1.2.3") for i, s in enumerate(states)],
        listing(b"".join(local_block(i + 1, b"Pad", LOCAL_STATES[s][excluded])
                         for i, s in enumerate(states)))))
    states = sorted(REMOTE_STATES)
    CASES.append(case(
        "remote states%s" % (", excluded" if excluded else ""),
        [SERVER_1] + [device(i + 1, 1, s, flags, "10.1.2.3") for i, s in enumerate(states)],
        listing(servers=SERVER_1_HEAD + b"".join(
            remote_block(i + 1, b"Pad", REMOTE_STATES[s][excluded], i + 1 == len(states))
            for i, s in enumerate(states)))))

# ---- Titles, serial numbers, ports, timeouts, modes ----------------------------

SERIAL_VALID, NICKNAME, TIMEOUT, AUTO = 0x10, 0x20, 0x04, 0x01
STICK = dict(triple=(8, 6, 0x50), name="Stick", nickname="Backup")
# (name, device keywords, local title, local port, remote title suffix)
VARIANTS = [
    ("serial other than the port", dict(flags=SERIAL_VALID, serial="SN1", port_text="2-3"),
     b"Stick USB Mass Storage Device (s/n: SN1)", b"Port: 2-3"),
    ("serial shown as the port", dict(flags=SERIAL_VALID, serial="SN1", port_text="SN1"),
     b"Stick USB Mass Storage Device", b"Serial: SN1"),
    ("serial not valid", dict(serial="SN1", port_text="SN1"),
     b"Stick USB Mass Storage Device", b"Port: SN1"),
    ("nickname", dict(flags=NICKNAME, port_text="2-3"), b"Backup", b"Port: 2-3"),
    ("nickname and serial", dict(flags=NICKNAME | SERIAL_VALID, serial="S", port_text="2-3"),
     b"Backup (s/n: S)", b"Port: 2-3"),
]
for name, keywords, title, port in VARIANTS:
    attrs = dict(STICK, **keywords)
    CASES.append(case("local: " + name, [LOCALHOST, device(5, 0, **attrs)],
                      listing(local_block(5, title, b"plugged, shared", port))))
    # A remote title line carries the serial suffix but no line end of its own.
    CASES.append(case("remote: " + name, [SERVER_1, device(5, 1, **attrs)],
                      listing(servers=SERVER_1_HEAD + remote_block(
                          5, title, b"available for connection", True, port))))

CASES += [
    case("timeout line", [LOCALHOST, device(5, 0, 3, TIMEOUT, timeout=300)],
         listing(local_block(5, b"Pad", b"plugged, shared",
                             tail=b"\n      Inactivity Timeout: 300 seconds"))),
    case("timeout flag with no time", [LOCALHOST, device(5, 0, 3, TIMEOUT, timeout=0)],
         listing(local_block(5, b"Pad", b"plugged, shared"))),
    case("time without the flag", [LOCALHOST, device(5, 0, 3, 0, timeout=300)],
         listing(local_block(5, b"Pad", b"plugged, shared"))),
    # A remote device never shows a timeout; it shows its own mode.
    case("remote timeout and auto-connect", [SERVER_1, device(5, 1, 3, TIMEOUT | AUTO, timeout=300)],
         listing(servers=SERVER_1_HEAD + remote_block(
             5, b"Pad", b"available for connection", True, mode=b"auto-connect  "))),
    case("ids in lower-case hex", [LOCALHOST, device(5, 0, vid=0xABCD, pid=0x1)],
         listing(local_block(5, b"Pad", b"plugged, shared", ids=b"Vid: abcd   Pid: 0001"))),
]

# The class description follows the name, unless the nickname is in force.
CLASSES = [
    ((1, 3, 0), b"Audio MIDI Streaming Device"),
    ((2, 6, 0), b"Communications Ethernet Networking Device"),
    ((3, 1, 1), b"USB Human Interface Device - Keyboard"),
    ((3, 0, 2), b"USB Human Interface Device - Mouse"),
    ((7, 1, 2), b"USB Printer"),
    ((0x0E, 2, 0), b"USB Video Streaming Device"),
    ((0xE0, 1, 1), b"USB Wireless Radio Frequency Bluetooth Device"),
    ((9, 0, 0), None),
    ((0xFF, 0, 0), None),
]
CASES += [
    case("class %02x %02x %02x" % triple, [LOCALHOST, device(5, 0, triple=triple)],
         listing(local_block(5, b"Pad" + (b" " + text if text else b""), b"plugged, shared")))
    for triple, text in CLASSES
]

# The longest texts the fields hold are printed whole.
CASES += [
    case("names of 255 characters", [LOCALHOST, device(5, 0, name="n" * 255, port_text="p" * 255)],
         listing(local_block(5, b"n" * 255, b"plugged, shared", b"Port: " + b"p" * 255))),
    case("local and remote together",
         [LOCALHOST, SERVER_1, device(7, 0, 0), device(4, 1, 6, AUTO)],
         listing(local_block(7, b"Pad", b"plugged"),
                 SERVER_1_HEAD + remote_block(4, b"Pad", b"connected", True, mode=b"auto-connect  "))),
]

# ---- Numbers at the edges of their fields --------------------------------------

# Identifiers are shown as signed numbers at least four wide; ids in hex of
# four digits whatever their value; the port in full.
CASES += [
    case("numbers at their limits",
         [LOCALHOST,
          'server 268435454 0 0 "edge" 10.0.0.1 65535 0 0 0',
          device(0xFFFFFFFF, 0, flags=TIMEOUT, timeout=0xFFFFFFFF, vid=0, pid=0xFFFF),
          device(0x80000000, 0, vid=0xABC, pid=0x1),
          device(123456, 268435454, vid=0xFFFF, pid=0)],
         listing(local_block(-1, b"Pad", b"plugged, shared", ids=b"Vid: 0000   Pid: ffff",
                             tail=b"\n      Inactivity Timeout: -1 seconds")
                 + local_block(-2147483648, b"Pad", b"plugged, shared",
                               ids=b"Vid: 0abc   Pid: 0001"),
                 b"\n268435454: USB server at edge:65535\n"
                 b"      Mode: manual-connect   Status: connected\n"
                 + remote_block(123456, b"Pad", b"available for connection", True,
                                ids=b"Vid: ffff   Pid: 0000"))),
]

# ---- Both streams in one file --------------------------------------------------

# A listing far larger than what the shell gathers before writing, with
# standard error sharing its file: every byte arrives, in order, with
# nothing of the error stream in between.
BIG_SERVERS = 300
BIG_DEVICES = 4
BIG_SCENARIO = [LOCALHOST, device(1, 0)]
BIG_BLOCKS = b""
for s in range(1, BIG_SERVERS + 1):
    BIG_SCENARIO.append('server %d 0 0 "host-%d.example" 10.0.%d.%d 32032 0 0 0'
                        % (s, s, s >> 8, s & 255))
    BIG_BLOCKS += (b"\n%4d: USB server at host-%d.example:32032\n"
                   b"      Mode: manual-connect   Status: connected\n" % (s, s))
    for d in range(1, BIG_DEVICES + 1):
        BIG_SCENARIO.append(device(s * 10 + d, s, name="Device %d of server %d" % (d, s)))
        BIG_BLOCKS += remote_block(s * 10 + d, b"Device %d of server %d" % (d, s),
                                   b"available for connection", d == BIG_DEVICES)
BIG_LISTING = listing(local_block(1, b"Pad", b"plugged, shared"), BIG_BLOCKS)
assert len(BIG_LISTING) > 3 * 64 * 1024
CASES += [
    Case("large listing, both streams to one file", ["-list"], scenario=BIG_SCENARIO,
         stdout=BIG_LISTING, merged=True, requests=START),
]
