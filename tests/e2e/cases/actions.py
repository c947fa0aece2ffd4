"""The server and device commands: each action's success banner, its
refusals with the detail lines that belong to them, its argument messages
and the not-found path."""

from run_e2e import Case
from texts import STARTUP_REQUESTS as START, error, location, report, success

SNAPSHOT = [
    'server 1 0 0 "192.168.0.10" 192.168.0.10 32032 0 2 0',
    'device 3 1 3 0x13 0.0.0.0 0 0 0 0 0 0x0441 0x0012 0 0 0 0 "Pad" "" "3-1" "" "3-1"',
    'device 7 0 0 0 0.0.0.0 0 0 0 0 0 0x046d 0xc52b 0 3 1 2 "Receiver" "" "1-1" "" "1-1"',
]
# After adding or removing a server the client reloads its cache.
REFRESH = ["0x1002"]

# (name, args, stdout text, requests after start-up)
DONE = [
    ("connect by ids", ["-connect", "1-3"], b"USB device connected\n", ["0x2003 1 3"]),
    ("connect, short form", ["-c", "1-3"], b"USB device connected\n", ["0x2003 1 3"]),
    ("disconnect by ids", ["-disconnect", "1-3"], b"USB device disconnected\n", ["0x2004 1 3"]),
    ("add exclusion, local", ["-addexclude", "7"],
     b"Device has been added to exclusion list\n", ["0x3002 0 7"]),
    ("remove exclusion by ids", ["-remexclude", "1-3"],
     b"Device has been removed from exclusion list\n", ["0x3003 1 3"]),
    ("add server", ["-addserver", "10.0.0.9:32032"], b"USB server has been added\n",
     ['0x2001 "10.0.0.9" 32032 0'] + REFRESH),
    ("add server, short form", ["-a", "host:7"], b"USB server has been added\n",
     ['0x2001 "host" 7 0'] + REFRESH),
    ("remove server by id", ["-remserver", "1"], b"USB server has been removed\n",
     ["0x2002 1"] + REFRESH),
    ("remove server by address", ["-remserver", "192.168.0.10:32032"],
     b"USB server has been removed\n", ["0x2002 1"] + REFRESH),
    # The switches keep every other bit of the cached flags.
    ("server auto-connect on", ["-autoconnect", "on", "1"],
     b"Server switched to auto-connect mode\n", ["0x3004 1 0 3"]),
    ("server auto-connect off", ["-autoconnectoff", "1"],
     b"Server switched to manual-connect mode\n", ["0x3004 1 0 2"]),
    ("device auto-connect on", ["-autoconnecton", "1-3"],
     b"Device switched to auto-connect mode\n", ["0x3004 1 3 19"]),
    ("device auto-connect off", ["-autoconnect", "off", "1-3"],
     b"Device switched to manual-connect mode\n", ["0x3004 1 3 18"]),
]

CASES = [
    Case(name, args, scenario=SNAPSHOT, stdout=success(text), status=0, requests=START + sent)
    for name, args, text, sent in DONE
]

# ---- Refusals: message and detail line by error code and action -------------

MODULE, LINE = 7, 300  # where the service says it failed
WHERE = location(MODULE, LINE)

# (args, command refused, message index, [(code, detail line)])
REFUSED = [
    (["-connect", "1-3"], "0x2003", 17, [
        (2, b"Selected server is not found. Please try again.\n"),
        (4, b"Connecting denied by Device Policy\n"),
        (5, b"This function is disabled by administrator\n"),
        (87, b"Invalid parameters\n"),
        (1460, b"Synchronization error 0x7012c. Please try again.\n"),
        (4319, b"Device is not currently available for connection.\n"),
        (5023, b"Selected device is already connected\n"),
        (0xF0000001, b"Can not bind usb device. Please try again.\n"),
        (0xF0000002, b"Can not unbind usb device. Please try again.\n"),
        (0xF0000003, b"Interprocess communication error. Please try again.\n"),
        (0xF0000006, b"Device operating speed is not determined, can not connect such devices.\n"),
        (55, report(55, WHERE)),
        (183, report(183, WHERE)),
    ]),
    (["-disconnect", "1-3"], "0x2004", 18, [
        (2, b"Selected server is not found. Please try again.\n"),
        (4, b""),
        (4319, report(4319, WHERE)),
        (5023, b"Selected device is not currently connected\n"),
    ]),
    (["-addexclude", "7"], "0x3002", 7, [
        (2, b"Selected device is not found. Please try again. Error: 0x2 at 0x7012c\n"),
        (183, b"Selected device is already in exclusion list\n"),
        (5023, b"Selected device is already in exclusion list\n"),
        (55, report(55, WHERE)),
    ]),
    (["-remexclude", "1-3"], "0x3003", 6, [
        (55, b"Selected device is not in exclusion list\n"),
        (5023, b"Selected device is not in exclusion list\n"),
        (183, report(183, WHERE)),
    ]),
    (["-a", "host:7"], "0x2001", 13, [
        (5, b"This function is disabled by administrator\n"),
        (1167, report(1167, WHERE)),
    ]),
    (["-remserver", "1"], "0x2002", 14, [
        (2, b"Selected device is not found. Please try again. Error: 0x2 at 0x7012c\n"),
    ]),
    (["-autoconnecton", "1-3"], "0x3004", 15, [
        (4, b""),
        (87, b"Invalid parameters\n"),
    ]),
]


def sent_for(args):
    return next(s for _, a, _, s in DONE if a == args)


CASES += [
    Case("%s refused with %#x" % (" ".join(args), code), args,
         scenario=SNAPSHOT + ["refuse %s %d %d %d" % (command, MODULE, LINE, code)],
         stderr=error(message, detail), status=5, requests=START + sent_for(args))
    for args, command, message, rows in REFUSED
    for code, detail in rows
]

CASES += [
    # The service took the connect request but could not make the connection.
    Case("connect reply with an error", ["-connect", "1-3"],
         scenario=SNAPSHOT + ["connect-reply 2 1167 5 6"],
         stderr=error(17, report(1167, location(14, 1421))), status=5,
         requests=START + ["0x2003 1 3"]),
    # Auto-connect for a server or device that is not cached sends nothing.
    Case("server auto-connect, server not cached", ["-autoconnect", "on", "9"],
         scenario=SNAPSHOT,
         stderr=error(15, b"Selected device is not found. Please try again. Error: 0x2 at 0xe0228\n"),
         status=5, requests=START),
]

# ---- Arguments that are missing or wrong ----------------------------------

# (name, args, message index)
ARGUMENTS = [
    ("connect, lone id", ["-connect", "5"], 10),
    ("connect, nothing", ["-connect"], 10),
    ("connect, vid without pid", ["-connect", "-server", "192.168.0.10:32032", "-vid", "0441"], 10),
    ("connect, device without server", ["-connect", "-vid", "0441", "-pid", "0012"], 10),
    ("connect, server with port 0", ["-connect", "-server", "192.168.0.10:0", "-devname", "Pad"], 10),
    ("disconnect, nothing", ["-u"], 10),
    ("add exclusion, server only", ["-addexclude", "-server", "192.168.0.10:32032"], 10),
    ("remove exclusion, vid only", ["-remexclude", "-vid", "0441"], 10),
    ("auto-connect, nothing", ["-autoconnect", "on"], 10),
    ("auto-connect off, pid only", ["-autoconnect", "off", "-pid", "12"], 10),
    ("add server, port 0", ["-addserver", "host:0"], 11),
    ("add server, port 65536", ["-addserver", "host:65536"], 11),
    ("add server, no address", ["-addserver", ":32032"], 16),
    ("add server, nothing", ["-addserver"], 11),
    ("remove server, two ids", ["-remserver", "1-2"], 16),
    ("remove server, bad port", ["-remserver", "host:70000"], 16),
    ("remove server, nothing", ["-remserver"], 16),
    ("add rule, device name only", ["-addrule", "usbclient", "-devname", "Pad"], 27),
    ("add rule, rule name only", ["-addrule", "usbclient", "-rulename", "r"], 27),
    ("remove rule, nothing", ["-remrule", "usbclient"], 27),
]

CASES += [
    Case("message %d: %s" % (message, name), args, scenario=SNAPSHOT, stderr=error(message),
         status=1, requests=START)
    for name, args, message in ARGUMENTS
]

# ---- Not found -------------------------------------------------------------

NOT_FOUND = [
    ("connect, unknown server", ["-connect", "-server", "10.9.9.9:32032", "-vid", "0441", "-pid", "0012"]),
    ("connect, unknown device", ["-connect", "-server", "192.168.0.10:32032", "-vid", "0441", "-pid", "0013"]),
    ("disconnect, unknown name", ["-disconnect", "-server", "192.168.0.10:32032", "-devname", "Nope"]),
    ("add exclusion, unknown local name", ["-addexclude", "Pad"]),
    ("remove exclusion, unknown server", ["-remexclude", "-server", "h:1", "-serial", "S"]),
    ("remove server, unknown address", ["-remserver", "192.168.0.10:32033"]),
]

CASES += [
    Case("message 3: " + name, args, scenario=SNAPSHOT, stderr=error(3), status=3,
         requests=START)
    for name, args in NOT_FOUND
]
