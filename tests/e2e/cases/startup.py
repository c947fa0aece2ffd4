"""Start-up: reaching the service, the handshake, the version and readiness
checks, the diagnosis of a missing service, and the first snapshot."""

from run_e2e import Case
from texts import STARTUP_REQUESTS, VERSION, dword, error, location, report

# Every case runs -version: it needs nothing but a started shell.
ARGS = ["-version"]
CANNOT_CONNECT = error(1)
WRONG_VERSION = error(0)


def startup_failure(code, loc):
    return error(2, report(code, loc))


def link(line):
    return location(14, line)


BROKEN_PIPE = 109
INVALID_DATA = 13

# ---- No service at the pipe: the diagnosis decides ------------------------

STOPPED = {"ActiveState": "inactive"}
NOT_INSTALLED = {"LoadState": "not-found", "ActiveState": "inactive", "UnitFileState": ""}
DIAGNOSIS = [
    # (name, registry, service, stderr)
    ("running service, no key", None, None, startup_failure(162, 0)),
    ("not installed", None, NOT_INSTALLED, startup_failure(1063, 0)),
    ("stopping", None, {"ActiveState": "deactivating"}, startup_failure(1062, 0)),
    ("pausing", None, {"FreezerState": "freezing"}, startup_failure(1062, 0)),
    ("paused", None, {"FreezerState": "frozen"}, startup_failure(1062, 0)),
    ("manual start, stopped", None, dict(STOPPED, UnitFileState="disabled"),
     startup_failure(1062, 0)),
    ("disabled", None, dict(STOPPED, UnitFileState="masked"), startup_failure(1062, 0)),
    ("disabled at run time", None, dict(STOPPED, UnitFileState="masked-runtime"),
     startup_failure(1062, 0)),
    ("stopped, automatic start", None, STOPPED, startup_failure(162, 0)),
    ("starting", None, {"ActiveState": "activating"}, startup_failure(162, 0)),
    ("key without values", {}, NOT_INSTALLED, startup_failure(1063, 0)),
    # Registry values other than 162 win whatever the service's state.
    ("registry 1167", {"Error0": dword(1167), "Error1": dword(0x000E0123)}, NOT_INSTALLED,
     startup_failure(1167, 0xE0123)),
    ("registry 5", {"Error0": dword(5), "Error1": dword(0x000E0123)}, None,
     error(2, b"This function is disabled by administrator\n")),
    ("registry 2", {"Error0": dword(2), "Error1": dword(0x000E0123)}, None,
     error(2, b"Selected device is not found. Please try again. Error: 0x2 at 0xe0123\n")),
    ("registry 1061", {"Error0": dword(1061), "Error1": dword(0)}, None, CANNOT_CONNECT),
    ("registry 1613", {"Error0": dword(1613), "Error1": dword(0)}, None, WRONG_VERSION),
    # 162 in the registry leaves the service manager to speak.
    ("registry 162, paused", {"Error0": dword(162), "Error1": dword(0x00020010)},
     {"FreezerState": "frozen"}, startup_failure(1062, 0)),
    ("registry 162, stopped automatic", {"Error0": dword(162), "Error1": dword(0x00020010)},
     STOPPED, startup_failure(162, 0x20010)),
    ("registry 162, no systemctl", {"Error0": dword(162), "Error1": dword(0x00020010)},
     "no-systemctl", startup_failure(162, 0x20010)),
    # The two values count only together, and only as 4 bytes each.
    ("Error1 missing", {"Error0": dword(5)}, STOPPED, startup_failure(162, 0)),
    ("Error0 of 8 bytes", {"Error0": dword(5) + dword(0), "Error1": dword(0x000E0123)},
     NOT_INSTALLED, startup_failure(1063, 0)),
    ("Error1 of 2 bytes", {"Error0": dword(5), "Error1": b"\x23\x01"}, NOT_INSTALLED,
     startup_failure(1063, 0)),
    ("no systemctl", None, "no-systemctl", startup_failure(162, 0)),
    ("systemctl fails", None, "fail", startup_failure(162, 0)),
]

CASES = [
    Case("no socket, " + name, ARGS, pipe="none", registry=registry, service=service,
         stderr=stderr, status=2)
    for name, registry, service, stderr in DIAGNOSIS
]

CASES += [
    Case("stale socket, running service", ARGS, pipe="stale",
         stderr=startup_failure(162, 0), status=2),
    Case("stale socket, not installed", ARGS, pipe="stale", service=NOT_INSTALLED,
         stderr=startup_failure(1063, 0), status=2),
    Case("stale socket, registry 1167", ARGS, pipe="stale",
         registry={"Error0": dword(1167), "Error1": dword(0x000E0123)},
         stderr=startup_failure(1167, 0xE0123), status=2),
    # With the service down even the usage text is out of reach.
    Case("no socket, no arguments", [], pipe="none", stderr=startup_failure(162, 0), status=2),
]

# ---- The handshake ---------------------------------------------------------

CASES += [
    Case("handshake %s" % word, ARGS, scenario="handshake %s" % word, stdout=VERSION,
         requests=STARTUP_REQUESTS)
    for word in ("0", "1", "2", "3")
]
CASES += [
    # Bits beyond 0 and 1 without bit 31: a protocol mismatch, code 1061.
    Case("handshake 4", ARGS, scenario="handshake 4", stderr=CANNOT_CONNECT, status=2,
         requests=[]),
    # Bit 31: a refusal, code 9 at the version request's connect site.
    Case("handshake 0x80000000", ARGS, scenario="handshake 0x80000000",
         stderr=startup_failure(9, link(4576)), status=2, requests=[]),
    Case("handshake 0x80000001", ARGS, scenario="handshake 0x80000001",
         stderr=startup_failure(9, link(4576)), status=2, requests=[]),
    Case("offer closed", ARGS, scenario="fault offer close", stderr=CANNOT_CONNECT, status=2,
         requests=[]),
    # Each request has its own connection, so its own connect sites.
    Case("readiness connection refused", ARGS, scenario="nth 2 handshake 0x80000000",
         stderr=startup_failure(9, link(4539)), status=2, requests=["0x3007"]),
    Case("readiness connection mismatched", ARGS, scenario="nth 2 handshake 8",
         stderr=CANNOT_CONNECT, status=2, requests=["0x3007"]),
    Case("snapshot connection refused", ARGS, scenario="nth 3 handshake 0x80000001",
         stderr=startup_failure(9, link(3929)), status=2, requests=["0x3007", "0x1007"]),
    Case("snapshot offer closed", ARGS, scenario="nth 3 fault offer close",
         stderr=CANNOT_CONNECT, status=2, requests=["0x3007", "0x1007"]),
    Case("replies in single bytes", ARGS,
         scenario=["handshake 3", "fault 0x3007 trickle", "fault 0x1007 trickle",
                   "fault 0x1002 trickle",
                   'server 1 0 0 "10.0.0.1" 10.0.0.1 32032 0 0 0'],
         stdout=VERSION, requests=STARTUP_REQUESTS),
]

# ---- Version and readiness -------------------------------------------------

CASES += [
    Case("version 0x68001", ARGS, scenario='version 0x68001 "6.8"', stderr=WRONG_VERSION,
         status=2, requests=["0x3007"]),
    Case("version 0x67FFF", ARGS, scenario='version 0x67FFF "6.7"', stderr=WRONG_VERSION,
         status=2, requests=["0x3007"]),
    Case("version text is not checked", ARGS, scenario='version 0x68000 "%s"' % ("x" * 300),
         stdout=VERSION, requests=STARTUP_REQUESTS),
    Case("version reply cut in the word", ARGS, scenario="fault 0x3007 close-after 2",
         stderr=startup_failure(BROKEN_PIPE, link(4585)), status=2, requests=["0x3007"]),
    Case("version reply without its text", ARGS, scenario="fault 0x3007 close-after 4",
         stderr=startup_failure(BROKEN_PIPE, link(4588)), status=2, requests=["0x3007"]),
    Case("version text cut", ARGS, scenario="fault 0x3007 close-after 9",
         stderr=startup_failure(BROKEN_PIPE, link(4596)), status=2, requests=["0x3007"]),
    Case("readiness 99", ARGS, scenario="readiness 99", stderr=startup_failure(162, 0x63),
         status=2, requests=["0x3007", "0x1007"]),
    Case("readiness 0", ARGS, scenario="readiness 0", stderr=startup_failure(162, 0),
         status=2, requests=["0x3007", "0x1007"]),
    Case("readiness 100", ARGS, scenario="readiness 100", stdout=VERSION,
         requests=STARTUP_REQUESTS),
    Case("readiness 0xFFFFFFFF", ARGS, scenario="readiness 0xFFFFFFFF", stdout=VERSION,
         requests=STARTUP_REQUESTS),
    Case("readiness refused", ARGS, scenario="refuse 0x1007 3 200 1167",
         stderr=startup_failure(1167, 0x300C8), status=2, requests=["0x3007", "0x1007"]),
    Case("readiness refused with 1061", ARGS, scenario="refuse 0x1007 0 0 1061",
         stderr=CANNOT_CONNECT, status=2, requests=["0x3007", "0x1007"]),
    Case("readiness refusal cut before its line", ARGS,
         scenario=["refuse 0x1007 3 200 1167", "fault 0x1007 close-after 6"],
         stderr=startup_failure(BROKEN_PIPE, link(4636)), status=2,
         requests=["0x3007", "0x1007"]),
    Case("readiness status missing", ARGS, scenario="fault 0x1007 close-after 0",
         stderr=startup_failure(BROKEN_PIPE, link(4548)), status=2,
         requests=["0x3007", "0x1007"]),
    Case("readiness value missing", ARGS, scenario="fault 0x1007 close-after 4",
         stderr=startup_failure(BROKEN_PIPE, link(4554)), status=2,
         requests=["0x3007", "0x1007"]),
]

# ---- The first snapshot, broken at each field ------------------------------

# One server, one device of it and one extra entry; the byte offset at which
# each field starts, counted by hand from the entry layouts, and the site
# that reports a reply cut there.
SNAPSHOT = [
    'server 1 0 0 "abc" 10.0.0.1 32032 0 0 0',
    'device 2 1 3 0 0.0.0.0 0 0 0 0 0 0x0441 0x0012 0 0 0 0 "kb" "" "1-1" "S" "1-2"',
    'extra 1 2 3 "x"',
]
SNAPSHOT_CUTS = [
    # (offset, field, line)
    (0, "Ns", 3973),
    (4, "server id", 3979),
    (8, "server state", 3982),
    (12, "server aux1", 3985),
    (16, "address length", 3988),
    (20, "address bytes", 3998),
    (22, "address bytes half sent", 3998),
    (23, "ip address", 4004),
    (27, "tcp port", 4007),
    (28, "tcp port half sent", 4007),
    (29, "server aux2", 4010),
    (33, "server flags", 4013),
    (37, "server aux3", 4016),
    (41, "Nd", 4022),
    (45, "device id", 4027),
    (49, "device server id", 4030),
    (53, "device state", 4033),
    (57, "device flags", 4036),
    (61, "user address", 4039),
    (65, "timeout", 4042),
    (69, "aux8a", 4045),
    (70, "aux8b", 4048),
    (71, "aux8c", 4051),
    (72, "aux8d", 4054),
    (73, "id block", 4057),
    (77, "id block part sent", 4057),
    (79, "class block", 4060),
    (82, "name length", 4063),
    (86, "name bytes", 4073),
    (88, "nickname length", 4079),
    (92, "port text length", 4096),
    (96, "port text bytes", 4106),
    (99, "serial length", 4113),
    (103, "serial bytes", 4123),
    (104, "usb port length", 4130),
    (108, "usb port bytes", 4140),
    (111, "Ne", 4150),
    (115, "extra key1", 4157),
    (119, "extra key2", 4160),
    (123, "extra value", 4163),
    (127, "extra text length", 4166),
    (131, "extra text bytes", 4176),
]

CASES += [
    Case("snapshot cut at %s" % field, ARGS,
         scenario=SNAPSHOT + ["fault 0x1002 close-after %d" % offset],
         stderr=startup_failure(BROKEN_PIPE, link(line)), status=2, requests=STARTUP_REQUESTS)
    for offset, field, line in SNAPSHOT_CUTS
]
CASES += [
    Case("snapshot whole at 132 bytes", ARGS,
         scenario=SNAPSHOT + ["fault 0x1002 close-after 132"], stdout=VERSION,
         requests=STARTUP_REQUESTS),
    Case("snapshot in single bytes", ARGS, scenario=SNAPSHOT + ["fault 0x1002 trickle"],
         stdout=VERSION, requests=STARTUP_REQUESTS),
    Case("empty snapshot", ARGS, scenario="", stdout=VERSION, requests=STARTUP_REQUESTS),
    Case("snapshot text of 1024 bytes", ARGS,
         scenario=['server 1 0 0 "a"*1024 10.0.0.1 32032 0 0 0'], stdout=VERSION,
         requests=STARTUP_REQUESTS),
]

# A text longer than 1024 bytes fails the snapshot at its length's site + 3
# with code 13: no system call failed, but the reply is not a snapshot.
CASES += [
    Case("snapshot text of 1025 bytes in an address", ARGS,
         scenario=['server 1 0 0 "a"*1025 10.0.0.1 32032 0 0 0'],
         stderr=startup_failure(INVALID_DATA, link(3991)), status=2, requests=STARTUP_REQUESTS),
    Case("snapshot text of 1025 bytes in a device name", ARGS,
         scenario=[SNAPSHOT[0], SNAPSHOT[1].replace('"kb"', '"k"*1025')],
         stderr=startup_failure(INVALID_DATA, link(4066)), status=2, requests=STARTUP_REQUESTS),
    Case("snapshot text of 1025 bytes in an extra", ARGS,
         scenario=['extra 1 2 3 "x"*1025'],
         stderr=startup_failure(INVALID_DATA, link(4169)), status=2, requests=STARTUP_REQUESTS),
]
