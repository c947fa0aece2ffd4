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


# ---- What other processes send the service.

def be16(v): return struct.pack(">H", v)
def be32(v): return struct.pack(">I", v)


def connection(setup, body, offer=3):
    """u8 setup (bit 0 may change, bit 1 a populated state), the offer, the
    identity the service asks for, then the command and its request."""
    return u8(setup) + u32(offer) + u32(1) + u32(4242) + body


def wire_rule(name=b"Class: 07", port=b"", serial=b"", criteria=0x08, cls=7):
    return u32(criteria) + u16(0) + u16(0) + bytes([cls, 0, 0]) + text(port) + text(serial) + text(name)


SEEDS["service_request"] = {
    "version": connection(1, u32(0x3007)),
    "readiness": connection(1, u32(0x1007)),
    "snapshot": connection(3, u32(0x1002)),
    "add_server": connection(1, u32(0x2001) + text(b"192.168.0.10") + u16(32032) + u32(1)),
    "add_server_address_255": connection(1, u32(0x2001) + text(b"h" * 255) + u16(1) + u32(0)),
    "add_server_address_256": connection(1, u32(0x2001) + text(b"h" * 256) + u16(1) + u32(0)),
    "add_server_address_300": connection(3, u32(0x2001) + u32(300)),
    "add_server_cut": connection(3, u32(0x2001) + u32(5) + b"a"),
    "add_server_not_allowed": connection(2, u32(0x2001) + text(b"h") + u16(1) + u32(0)),
    "remove_server": connection(3, u32(0x2002) + u32(1)),
    "remove_absent_server": connection(3, u32(0x2002) + u32(9)),
    "connect": connection(3, u32(0x2003) + u32(1) + u32(1)),
    "disconnect": connection(3, u32(0x2004) + u32(1) + u32(1)),
    "exclude": connection(3, u32(0x3002) + u32(1) + u32(1)),
    "include": connection(3, u32(0x3003) + u32(1) + u32(2)),
    "set_flags": connection(3, u32(0x3004) + u32(1) + u32(1) + u32(1)),
    "set_flags_not_allowed": connection(2, u32(0x3004) + u32(1) + u32(1) + u32(1)),
    "register": connection(1, u32(0x3008) + text(b"Global\\VarentaEvent")),
    "register_name_1024": connection(1, u32(0x3008) + text(b"e" * 1024)),
    "register_name_1025": connection(1, u32(0x3008) + u32(1025)),
    "unregister": connection(1, u32(0x3009) + u32(1)),
    "get_policy_rules": connection(3, u32(0x300B) + u8(1) + u32(1)),
    "get_policy_declined": connection(3, u32(0x300B) + u8(1) + u32(0)),
    "get_policy_side_7": connection(3, u32(0x300B) + u8(7)),
    "get_policy_answer_9": connection(3, u32(0x300B) + u8(1) + u32(9)),
    "set_policy": connection(3, u32(0x300C) + u8(1) + u8(1) + u32(2) + wire_rule()
                             + wire_rule(b"r", b"1-2", b"AB", 0xC0, 0)),
    "set_policy_not_allowed": connection(2, u32(0x300C) + u8(1) + u8(1) + u32(1) + wire_rule()),
    "set_policy_65536_rules": connection(3, u32(0x300C) + u8(1) + u8(1) + u32(65536)),
    "set_policy_count_without_rules": connection(3, u32(0x300C) + u8(1) + u8(1) + u32(65535)),
    "set_policy_name_1025": connection(3, u32(0x300C) + u8(1) + u8(1) + u32(1) + wire_rule()[:11]
                                       + text(b"") + text(b"") + u32(1025)),
    # Fits the request's bound but no rule field: refused, nothing kept.
    "set_policy_name_256": connection(3, u32(0x300C) + u8(1) + u8(1) + u32(1) + wire_rule(b"n" * 256)),
    "set_policy_name_with_nul": connection(3, u32(0x300C) + u8(0) + u8(2) + u32(1) + wire_rule(b"a\0b")),
    "set_policy_side_2": connection(3, u32(0x300C) + u8(2) + u8(1) + u32(0)),
    "set_policy_mode_3": connection(3, u32(0x300C) + u8(0) + u8(3) + u32(0)),
    "unknown_command": connection(3, u32(0x4242)),
    "offer_refused": connection(3, b"", offer=1),
    "offer_cut": u8(3) + b"\x03\x00",
    "identity_cut": u8(3) + u32(3) + u32(1),
    "no_command": connection(3, b""),
}


def usb_device(busid=b"1-1", path=b"/sys/devices/pci0000:00/0000:00:1d.0/usb1/1-1",
               busnum=1, devnum=2, speed=3, interfaces=1):
    return (path.ljust(256, b"\0")[:256] + busid.ljust(32, b"\0")[:32] + be32(busnum) + be32(devnum)
            + be32(speed) + be16(0x0441) + be16(0x0012) + be16(0x0100)
            + bytes([0, 0, 0, 1, 1, interfaces]))


def devlist(devices, count=None, version=0x0111, code=0x0005, status=0):
    body = b"".join(d + bytes([8, 6, 0x50, 0]) * d[-1] for d in devices)
    return (be16(version) + be16(code) + be32(status)
            + be32(len(devices) if count is None else count) + body)


def op_reply(status=0, code=0x0003, version=0x0111):
    return be16(version) + be16(code) + be32(status)


def urb_reply(command=3, seqnum=7, status=0, actual=0, packets=0, data=b"", iso=(), word5=None):
    h = (be32(command) + be32(seqnum) + be32(0x00010002) + be32(0) + be32(1)
         + be32(status if word5 is None else word5) + be32(actual) + be32(0) + be32(packets)
         + be32(0) + bytes(8))
    return h + data + b"".join(be32(o) + be32(l) + be32(a) + be32(s) for o, l, a, s in iso)


def urb(direction, iso, length, packets, reply):
    """u8 2 (a URB reply), u8 shape (bit 0 in, bit 1 isochronous), the
    submitted buffer length and packet count, then the server's reply."""
    return u8(2) + u8(direction | (2 if iso else 0)) + u32(length) + u32(packets) + reply


SEEDS["usbip_reply"] = {
    "devlist_empty": u8(0) + devlist([]),
    "devlist_two": u8(0) + devlist([usb_device(), usb_device(b"1-1.2", interfaces=3)]),
    "devlist_busid_32_no_nul": u8(0) + devlist([usb_device(b"1" * 32)]),
    "devlist_busid_31": u8(0) + devlist([usb_device(b"1" * 31)]),
    "devlist_busid_letters": u8(0) + devlist([usb_device(b"1-a")]),
    "devlist_busid_empty": u8(0) + devlist([usb_device(b"")]),
    "devlist_speed_7": u8(0) + devlist([usb_device(speed=7)]),
    "devlist_busnum_17_bits": u8(0) + devlist([usb_device(busnum=0x10000)]),
    "devlist_33_interfaces": u8(0) + devlist([usb_device(interfaces=33)]),
    "devlist_32_interfaces": u8(0) + devlist([usb_device(interfaces=32)]),
    "devlist_count_4097": u8(0) + devlist([usb_device()], count=4097),
    "devlist_count_4096_one_sent": u8(0) + devlist([usb_device()], count=4096),
    "devlist_cut_in_interfaces": u8(0) + devlist([usb_device(interfaces=2)])[:-3],
    "devlist_refused": u8(0) + devlist([], status=1),
    "devlist_other_version": u8(0) + devlist([], version=0x0106),
    "devlist_import_code": u8(0) + devlist([], code=0x0003),
    "import_ok": u8(1) + op_reply() + usb_device(),
    "import_busy": u8(1) + op_reply(2),
    "import_status_6": u8(1) + op_reply(6),
    "import_other_busid": u8(1) + op_reply() + usb_device(b"1-2"),
    "import_cut": u8(1) + op_reply() + usb_device()[:200],
    "import_speed_0": u8(1) + op_reply() + usb_device(speed=0),
    "urb_in_data": urb(1, False, 64, 0, urb_reply(actual=4, data=b"\x12\x01\x00\x02")),
    "urb_in_over_buffer": urb(1, False, 8, 0, urb_reply(actual=9, data=b"x" * 9)),
    "urb_negative_length": urb(1, False, 8, 0, urb_reply(actual=0xFFFFFFFF)),
    "urb_out_ack": urb(0, False, 512, 0, urb_reply(actual=512)),
    "urb_unknown_seqnum": urb(1, False, 8, 0, urb_reply(seqnum=8)),
    "urb_command_not_reply": urb(1, False, 8, 0, urb_reply(command=1)),
    "urb_unlink_reply": urb(1, False, 8, 0, urb_reply(command=4, word5=0xFFFFFF98)),
    "urb_iso": urb(1, True, 16, 2, urb_reply(actual=12, packets=2, data=b"d" * 12,
                                             iso=[(0, 8, 8, 0), (8, 8, 4, 0)])),
    "urb_iso_more_packets": urb(1, True, 16, 1, urb_reply(actual=0, packets=2,
                                                          iso=[(0, 8, 0, 0), (8, 8, 0, 0)])),
    "urb_iso_lengths_off": urb(1, True, 16, 2, urb_reply(actual=12, packets=2, data=b"d" * 12,
                                                         iso=[(0, 8, 8, 0), (8, 8, 8, 0)])),
    "urb_iso_lengths_wrap": urb(0, True, 16, 2, urb_reply(actual=0, packets=2,
                                                          iso=[(0, 8, 0xFFFFFFFF, 0), (8, 8, 1, 0)])),
    "urb_iso_cut": urb(1, True, 16, 2, urb_reply(actual=0, packets=2, iso=[(0, 8, 0, 0)])),
    "urb_header_cut": urb(1, False, 8, 0, urb_reply()[:30]),
}

VHCI = (b"hub port sta spd dev      sockfd local_busid\n"
        b"hs  0000 004 000 00000000 000000 0-0\n"
        b"hs  0001 006 003 00010002 000005 3-2\n"
        b"ss  0008 006 005 0002000a 000017 4-1\n"
        b"ss  0009 005 005 00030004 000009 4-2\n")

SEEDS["vhci_status"] = {
    "table": VHCI,
    "empty": b"",
    "header_only": VHCI.split(b"\n")[0] + b"\n",
    "crlf": b"hs  0003 004 000 00000000 000000 0-0\r\n",
    "field_short": b"hs  0003 004 000 00000000 000000\n",
    "field_extra": b"hs  0003 004 000 00000000 000000 0-0 extra\n",
    "negative": b"hs  -003 004 000 00000000 000000 0-0\n",
    "above_32_bits": b"hs  99999999999 004 000 00000000 000000 0-0\n",
    "devid_not_hex": b"hs  0003 004 000 0000000g 000000 0-0\n",
    "socket_address": b"hs  0003 006 003 00010002 ffff8800c5a7bb80 3-4\n",
    "garbage_between": b"hs  0000 004 000 00000000 000000 0-0\n\x00\xff garbage\n"
                       b"ss  0008 004 000 00000000 000000 0-0",
    "many_lines": b"hs  0000 004 000 00000000 000000 0-0\n" * 1100,
    "nul_in_busid": b"hs  0001 006 003 00010002 000005 3\x002\n",
}


def config(servers='[{"id":1,"address":"h","port":1,"flags":0}]', devices="[]", server_rules="[]",
           head='"version":1,"nextServerId":2,"nextDeviceId":3'):
    return ("{" + head + ',"servers":' + servers + ',"devices":' + devices
            + ',"policies":{"server":{"mode":1,"rules":' + server_rules
            + '},"client":{"mode":0,"rules":[]}}}').encode()


def rule_json(name='"r"'):
    return ('{"criteria":1,"vid":1,"pid":2,"class":3,"subclass":4,"protocol":5,'
            '"usbPort":"","serial":"","name":' + name + "}")


DEVICE_JSON = '{"id":2,"serverId":1,"busid":"1-1","vid":1,"pid":2,"serial":"","flags":0,"timeout":0}'
SERVER_JSON = '[{"id":1,"address":"h","port":1,"flags":0}]'

SEEDS["config_file"] = {
    "typical": config(SERVER_JSON, "[" + DEVICE_JSON + "]", "[" + rule_json('{"hex":"ff41"}') + "]"),
    "empty_file": b"",
    "cut": config(SERVER_JSON, "[" + DEVICE_JSON + "]")[:97],
    "not_json": b"\x00\xff{[",
    "no_version": b'{"nextServerId":1}',
    "unknown_version": config("[]", head='"version":3,"nextServerId":2,"nextDeviceId":3'),
    "version_as_text": config("[]", head='"version":"1","nextServerId":2,"nextDeviceId":3'),
    "port_out_of_range": config('[{"id":1,"address":"h","port":70000,"flags":0}]'),
    "negative_flags": config('[{"id":1,"address":"h","port":1,"flags":-1}]'),
    "fractional_id": config('[{"id":1.5,"address":"h","port":1,"flags":0}]'),
    "huge_number": config('[{"id":1e400,"address":"h","port":1,"flags":0}]'),
    "address_256": config('[{"id":1,"address":"' + "a" * 256 + '","port":1,"flags":0}]'),
    "address_with_nul": config('[{"id":1,"address":"a\\u0000b","port":1,"flags":0}]'),
    "bad_hex": config('[{"id":1,"address":{"hex":"4g"},"port":1,"flags":0}]'),
    "odd_hex": config('[{"id":1,"address":{"hex":"414"},"port":1,"flags":0}]'),
    "duplicate_server_ids": config('[{"id":1,"address":"h","port":1,"flags":0},'
                                   '{"id":1,"address":"i","port":2,"flags":0}]'),
    "device_id_not_below_next": config(SERVER_JSON, '[' + DEVICE_JSON.replace('"id":2', '"id":3') + ']'),
    "vid_too_big": config(SERVER_JSON, '[' + DEVICE_JSON.replace('"vid":1', '"vid":65536') + ']'),
    "rule_text_256": config("[]", "[]", "[" + rule_json('"' + "x" * 256 + '"') + "]"),
    "rule_not_object": config("[]", "[]", "[7]"),
    "servers_not_list": config("{}"),
    "deep_nesting": b"[" * 5000 + b"]" * 5000,
    # Bytes that are not UTF-8 where a JSON text must be.
    "bad_utf8": config('[{"id":1,"address":"@","port":1,"flags":0}]').replace(b"@", b"\xff"),
}


# state_poll: u8 setup (bits 0 and 1: servers 1 and 2 in auto-connect
# mode, bit 2 a client allow list of vid 1111, bit 3 nextDeviceId three
# below the top), then steps: u8 op (mod 8) and its bytes. 0 poll: u8
# server (mod 2, + 1), u8 reachable (bit 0), u8 count (mod 6; bit 7: 1100
# devices never listed before), per device u8 port (mod 5) and u8 facts;
# 1 flags: u8 device, u8 flags; 2 connect: u8 device; 3 auto-connect;
# 4 drop: u8 device; 5 disconnect: u8 device; 6 clock: u8 seconds (255:
# 25 hours); 7 exclusion: u8 device, u8 add (bit 0). Each attach takes u8
# code (mod 5: ok, failed, not available, no reply, speed unknown) and,
# when it attaches, u8 (bit 0: another device imported).
def poll(server, devices, reachable=1, churn=False):
    out = u8(0) + u8(server - 1) + u8(reachable) + u8(0x80 if churn else len(devices))
    for port, facts in devices:
        out += u8(port) + u8(facts)
    return out


SEEDS["state_poll"] = {
    "poll_and_connect": u8(0) + poll(1, [(1, 1), (2, 0)]) + u8(2) + u8(0) + u8(0),
    "auto_connect_server": u8(1) + poll(1, [(1, 1), (2, 0)]) + u8(3) + u8(0) + u8(0),
    "no_reply_rests": u8(1) + poll(1, [(1, 1), (2, 1)]) + u8(3) + u8(3) + u8(6) + u8(5) + u8(3) + u8(0) + u8(0),
    "policy_and_other_import": u8(5) + poll(1, [(1, 1)]) + u8(3) + u8(0) + u8(1),
    "churn_past_the_bound": u8(0) + poll(1, [], churn=True) + poll(1, [], churn=True) + poll(2, [(1, 0)]),
    "top_of_identifiers": u8(8) + poll(1, [(1, 0), (2, 0), (3, 0), (4, 0)]) + poll(1, [(0, 0), (4, 1)]),
    "unlisted_a_day": u8(0) + poll(1, [(1, 0)]) + poll(1, []) + u8(6) + u8(255) + poll(1, [(2, 0)]),
    "drop_and_again": u8(1) + poll(1, [(1, 1)]) + u8(3) + u8(0) + u8(0) + u8(4) + u8(0) + u8(6) + u8(9) + u8(3) + u8(0) + u8(0),
    "exclude_then_auto": u8(1) + poll(1, [(1, 1)]) + u8(7) + u8(0) + u8(1) + u8(3),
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
