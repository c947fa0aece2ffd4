#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target under corpus/NAME/.

The seeds are committed; this script says what each one is and makes them
again after a change of format. Run it from anywhere:
    tests/fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u8(v): return struct.pack("<B", v)
def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v)
def text(s): return u32(len(s)) + s


def server(sid, address=b"192.168.0.10", port=32032, flags=0):
    return (u32(sid) + u32(0) + u32(0) + text(address) + bytes([192, 168, 0, 10]) + u16(port)
            + u32(0) + u32(flags) + u32(0))


def device(did, sid, name=b"Pad", state=3):
    return (u32(did) + u32(sid) + u32(state) + u32(0) + u32(0) + u32(0) + bytes(4)
            + u16(0x0441) + u16(0x0012) + u16(0) + bytes([3, 1, 2])
            + text(name) + text(b"") + text(b"1-1") + text(b"S1") + text(b"1-1"))


def extra(k1, k2, value=1, t=b"x"):
    return u32(k1) + u32(k2) + u32(value) + text(t)


def snapshot(servers=(), devices=(), extras=()):
    return (u32(len(servers)) + b"".join(servers) + u32(len(devices)) + b"".join(devices)
            + u32(len(extras)) + b"".join(extras))


def rule(criteria=0x08, cls=7, port=b"", serial=b"", name=b"Class: 07"):
    return (u32(criteria) + u16(0) + u16(0) + bytes([cls, 0, 0])
            + text(port) + text(serial) + text(name))


TYPICAL = snapshot(
    [server(0, b"localhost", 0), server(1), server(0x0FFFFFFF, b"local", 0)],
    [device(7, 0, b"Receiver"), device(3, 1), device(4, 1, b"Printer", 4), device(9, 0x0FFFFFFF)],
    [extra(1, 2), extra(1, 3, 5, b"")])

SEEDS = {
    "snapshot": {
        "empty": snapshot(),
        "typical": TYPICAL,
        "device_of_absent_server": snapshot([server(1)], [device(3, 2)]),
        "cut_inside_device": TYPICAL[:120],
        "text_of_1024_bytes": snapshot([server(1, b"a" * 1024)]),
        # A text one byte over the limit must fail with a code that says so.
        "text_of_1025_bytes": snapshot([server(1, b"a" * 1025)]),
        "text_with_nul": snapshot([server(1, b"ab\0cd")]),
        # The counts are the service's word: far more entries than follow.
        "huge_server_count": u32(0xFFFFFFFF) + server(1),
        "huge_device_count": u32(0) + u32(0x7FFFFFFF) + device(1, 0),
        "huge_extra_count": u32(0) + u32(0) + u32(0xFFFFFFFF) + extra(1, 1),
    },
    # u32 room, u32 server id, u32 device id, then the snapshot.
    "enumeration": {
        "all_fits": u32(65536) + u32(1) + u32(3) + TYPICAL,
        "no_room": u32(0) + u32(1) + u32(3) + TYPICAL,
        "one_server_fits": u32(286) + u32(1) + u32(4) + TYPICAL,
        "one_byte_short": u32(285) + u32(0x0FFFFFFF) + u32(9) + TYPICAL,
        "two_devices_fit": u32(2 * 1325) + u32(0) + u32(7) + TYPICAL,
        "absent_server": u32(4000) + u32(5) + u32(0xFFFFFFFF) + TYPICAL,
        "long_texts_cut": u32(65536) + u32(1) + u32(3)
        + snapshot([server(1, b"h" * 1000)], [device(3, 1, b"n" * 300)]),
    },
    # u8 form (0 size query, 1 mode, 2 mode and size, 3 whole policy),
    # u8 side, u32 room, then the service's reply.
    "policy_reply": {
        "two_rules": u8(3) + u8(1) + u32(2 * 779) + u8(1) + u32(2) + rule() + rule(0xC0, 0, b"1-2", b"AB", b"r"),
        "size_query": u8(0) + u8(1) + u32(0) + u8(2) + u32(3),
        "mode_alone": u8(1) + u8(0) + u32(0) + u8(1) + u32(1),
        "mode_and_size": u8(2) + u8(1) + u32(0) + u8(0) + u32(0),
        "buffer_full": u8(3) + u8(1) + u32(779) + u8(1) + u32(2) + rule() + rule(),
        "text_of_256": u8(3) + u8(1) + u32(779) + u8(1) + u32(1) + rule(name=b"n" * 256),
        "text_of_255": u8(3) + u8(1) + u32(779) + u8(1) + u32(1) + rule(name=b"n" * 255),
        # Counts whose byte size is near or past what 32 bits hold.
        "count_near_wrap_query": u8(0) + u8(1) + u32(0) + u8(1) + u32(0x005420DC),
        "count_near_wrap_rules": u8(3) + u8(1) + u32(2 * 779) + u8(1) + u32(0x005420DC) + rule() + rule(),
        "count_past_wrap_query": u8(2) + u8(1) + u32(0) + u8(1) + u32(0x00541000 * 2),
        "count_at_bound": u8(0) + u8(1) + u32(0) + u8(1) + u32(65535),
        "count_over_bound": u8(0) + u8(1) + u32(0) + u8(1) + u32(65536),
    },
    # u8 exchange (0 add server, 1 connect device, 2..4 plain request with
    # one to three words), then the service's reply.
    "command_reply": {
        "add_server": u8(0) + u32(1) + u32(7),
        "add_server_refused": u8(0) + u32(0) + u16(3) + u16(200) + u32(1167),
        "add_server_cut": u8(0) + u32(1) + b"\x07\x00",
        "connect_clean": u8(1) + u32(1) + u32(0),
        "connect_failed_two_words": u8(1) + u32(1) + u32(2) + u32(1167) + u32(5) + u32(6),
        # A count that would keep the shell reading for over a minute.
        "connect_count_ffffffff": u8(1) + u32(1) + u32(0xFFFFFFFF) + u32(1167) + u32(5) * 1100,
        "connect_count_at_bound": u8(1) + u32(1) + u32(1024) + u32(1167) + u32(5) * 1024,
        "connect_refused": u8(1) + u32(0) + u16(14) + u16(1) + u32(2),
        "remove_server": u8(2) + u32(1),
        "exclusion_refused": u8(3) + u32(0) + u16(3) + u16(7) + u32(87),
        "set_flags_cut": u8(4) + b"\x01",
    },
    # Every byte the service sends after the offer.
    "handshake": {
        "nothing_asked": u32(0),
        "session_asked": u32(1),
        "process_asked": u32(2),
        "both_asked": u32(3),
        "refused": u32(0x80000000),
        "unknown_bit": u32(4),
        "cut": b"\x03\x00",
        "with_trailing_bytes": u32(3) + b"\xff" * 8,
    },
    # The words, one a line.
    "command_line": {
        "list": b"-list\n",
        "list_devicepolicy": b"-list\ndevicepolicy\n",
        "connect_ids": b"-connect\n1-3\n",
        "connect_by_criteria": b"-connect\n-server\n192.168.0.10:32032\n-vid\n0441\n-pid\n0012\n",
        "addrule": b"-addrule\nusbclient\n-class\n8\n-protocol\n0x50\n-rulename\nmy sticks\n",
        "addserver": b"-addserver\n10.0.0.9:32032\n",
        "setpolicymode": b"-setpolicymode\nusbclient\ndeny\n",
        "autoconnect": b"-autoconnect\noff\n1-3\n",
        "two_actions": b"-list\n-connect\n1-3\n",
        "blank_option": b" \t-list\n",
        "bad_ids": b"-connect\n0-4294967295\n",
        "long_serial": b"-remrule\nusbclient\n-serial\n" + b"s" * 300 + b"\n",
    },
}


def shell(words, scenario):
    return "".join(w + "\n" for w in words).encode() + b"\n" + scenario.encode()


def hexbytes(b):
    return b.hex().upper()


def read_demo():
    with open(os.path.join(HERE, "..", "demo", "demo.scenario")) as f:
        return f.read()


DEMO = read_demo()
TWO_RULES = hexbytes(rule() + rule(0xC0, 0, b"1-2", b"AB", b"r"))
SEEDS["shell"] = {
    "list": shell(["-list"], DEMO),
    "list_devicepolicy": shell(["-list", "devicepolicy"], DEMO),
    "connect": shell(["-connect", "1-3"], DEMO),
    "connect_by_criteria": shell(["-connect", "-server", "192.168.0.10:32032", "-vid", "0441",
                                  "-pid", "0012"], DEMO),
    "connect_failed": shell(["-connect", "1-3"], DEMO + "connect-reply 2 1167 5 6\n"),
    "addrule": shell(["-addrule", "usbclient", "-class", "7"], DEMO),
    "remrule": shell(["-remrule", "usbclient", "-vid", "0441", "-pid", "0012"], DEMO),
    "addserver_refused": shell(["-addserver", "h:7"], DEMO + "refuse 0x2001 3 200 1167\n"),
    "wrong_version": shell(["-list"], DEMO + "version 0x67000 \"6.7\"\n"),
    "handshake_refused": shell(["-list"], DEMO + "handshake 0x80000000\n"),
    "snapshot_cut": shell(["-list"], DEMO + "fault 0x1002 close-after 40\n"),
    "snapshot_trickled": shell(["-list"], DEMO + "fault 0x1002 trickle\n"),
    # The hostile services: a policy count whose buffer size wraps in 32
    # bits, followed by two rules; the same count with no rules after it.
    "policy_count_wraps_setpolicymode": shell(["-setpolicymode", "usbclient", "deny"],
                                              "raw 0x300B 01 DC205400 " + TWO_RULES + "\n"),
    "policy_count_wraps_list": shell(["-list", "devicepolicy"], "raw 0x300B 01 DC205400\n"),
    "policy_count_wraps_addrule": shell(["-addrule", "usbclient", "-class", "7"],
                                        "raw 0x300B 01 DC205400\n"),
    # A rule count that grows on every read: each size query tells one
    # rule, each full read finds two, for 40 tries.
    "policy_count_grows": shell(["-list", "devicepolicy"], "".join(
        "nth %d raw 0x300B 01 01000000\nnth %d raw 0x300B 01 02000000 %s\n"
        % (2 * k - 1, 2 * k, hexbytes(rule())) for k in range(1, 41))),
    "snapshot_huge_server_count": shell(["-list"], "raw 0x1002 FFFFFFFF "
                                        + hexbytes(server(1)) + "\n"),
    "connect_count_ffffffff": shell(["-connect", "1-3"], DEMO
                                    + "raw 0x2003 01000000 FFFFFFFF 8F040000 05000000\n"),
    "snapshot_text_of_1025": shell(["-list"], "server 1 0 0 \"a\"*1025 10.0.0.1 32032 0 0 0\n"),
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
