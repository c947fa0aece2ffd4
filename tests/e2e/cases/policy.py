"""The client-side device policy: the listing, adding and removing rules,
changing the mode, and the exact policy that reaches the service."""

from run_e2e import Case
from texts import STARTUP_REQUESTS as START, error, location, report, success

HEAD = (b"\n================= VARENTA OPERATION SUCCESSFUL ===============\n\n"
        b"List of Device Policy\n\n")
TAIL = b"===================== ======================= ===================\n"
MODE_LINE = b"on USB Client %s connecting USB device that meet the rules of the list below only:\n\n"

# A read whose connection closes before the mode arrives.
BROKEN_PIPE = 109
MODE_NOT_RECEIVED = location(14, 3043)

CUT = "0x300B 1 -"    # a read cut off before the client could ask
SIZE = "0x300B 1 0"   # the size query declines the rules
READ = "0x300B 1 1"   # the full read asks for them


def rule(criteria, vid=0, pid=0, cls=0, sub=0, proto=0, port="", serial="", name=""):
    """A rule of the client side, as a scenario directive."""
    return 'rule client %#x %#x %#x %#x %#x %#x "%s" "%s" "%s"' % (
        criteria, vid, pid, cls, sub, proto, port, serial, name)


def written(mode, *rules):
    """The log of a policy write: its head line, then one line per rule."""
    return ["0x300C 1 %d %d" % (mode, len(rules))] + ["  rule " + r for r in rules]


def logged(criteria, vid=0, pid=0, cls=0, sub=0, proto=0, port="", serial="", name=""):
    return '%#x %#x %#x %#x %#x %#x "%s" "%s" "%s"' % (
        criteria, vid, pid, cls, sub, proto, port, serial, name)


PAIR = rule(0x03, 0x441, 0x12, name="VendorID: 0441 ProductID: 0012")
PAIR_LOG = logged(0x03, 0x441, 0x12, name="VendorID: 0441 ProductID: 0012")
PRINTER = rule(0x08, cls=7, name="printers")
PRINTER_LOG = logged(0x08, cls=7, name="printers")

# ---- Listing ---------------------------------------------------------------

LIST = ["-list", "devicepolicy"]
PAIR_LINES = b"   0: VendorID: 0441 ProductID: 0012\n      Vid: 0441      Pid: 0012\t\n\n"

CASES = [
    Case("list, no rules", LIST, scenario="policy client 1", stdout=HEAD + b"\n" + TAIL,
         requests=START + [SIZE]),
    Case("list, unreadable", LIST, scenario="fault 0x300B close-after 0",
         stdout=HEAD + b"\n" + TAIL, requests=START + [CUT]),
]
CASES += [
    Case("list in mode %d" % mode, LIST, scenario=["policy client %d" % mode, PAIR],
         stdout=HEAD + MODE_LINE % word + PAIR_LINES + b"\n" + TAIL, requests=START + [SIZE, READ])
    for mode, word in [(0, b"deny"), (1, b"allow"), (2, b"deny")]
]

# Each rule shows its numbers on one line, its texts on the next.
RULE_LINES = [
    (rule(0x38, cls=8, sub=6, proto=0x50, name="storage"),
     b"   0: storage\n      Class: 08\t      SubClass: 06\t      Protocol: 50\t\n\n"),
    (rule(0x40, port="2-1", name="port"), b"   0: port\n\n      Usb-port: 2-1\n\n"),
    (rule(0xC1, vid=0xabcd, port="2-1", serial="SN", name="all"),
     b"   0: all\n      Vid: abcd\n      Serial: SN      Usb-port: 2-1\n\n"),
    (rule(0x00, name="nothing"), b"   0: nothing\n\n\n"),
]
CASES += [
    Case("list rule %d" % i, LIST, scenario=["policy client 2", r],
         stdout=HEAD + MODE_LINE % b"deny" + lines + b"\n" + TAIL, requests=START + [SIZE, READ])
    for i, (r, lines) in enumerate(RULE_LINES)
]
CASES.append(
    Case("list numbers from 0", LIST, scenario=["policy client 1", PAIR, PRINTER],
         stdout=HEAD + MODE_LINE % b"allow" + PAIR_LINES
         + b"   1: printers\n      Class: 07\t\n\n" + b"\n" + TAIL,
         requests=START + [SIZE, READ]))

# ---- Adding ----------------------------------------------------------------

ADDED = success(b"Device Policy rule has been added\n")
ADD = ["-addrule", "usbclient"]

# (name, extra args, the rule written)
ADDS = [
    ("vid and pid", ["-vid", "0441", "-pid", "0012"], PAIR_LOG),
    ("class only", ["-class", "8"], logged(0x08, cls=8, name="Class: 08")),
    ("vid beyond 16 bits", ["-vid", "12345"], logged(0x01, vid=0x2345, name="VendorID: 12345")),
    ("class beyond 8 bits", ["-class", "1ff"], logged(0x08, cls=0xff, name="Class: 1FF")),
    ("every criterion", ["-vid", "1", "-pid", "2", "-class", "3", "-subclass", "4", "-protocol", "5",
                         "-usbport", "3-1", "-serial", "SN"],
     logged(0xFB, 1, 2, 3, 4, 5, "3-1", "SN",
            "VendorID: 0001 ProductID: 0002 Class: 03 SubClass: 04 Protocol: 05 USB Port: 3-1 Serial: SN")),
    ("port and serial", ["-serial", "AB", "-usbport", "1-2"],
     logged(0xC0, port="1-2", serial="AB", name="USB Port: 1-2 Serial: AB")),
    ("given name", ["-class", "7", "-rulename", "my printers"], logged(0x08, cls=7, name="my printers")),
    ("device name does not count", ["-class", "7", "-devname", "Pad"], logged(0x08, cls=7, name="Class: 07")),
    ("serial of 255 characters", ["-serial", "s" * 255, "-rulename", "long"],
     logged(0x80, serial="s" * 255, name="long")),
]
CASES += [
    Case("add " + name, ADD + args, scenario="policy client 2", stdout=ADDED,
         requests=START + [SIZE, READ] + written(2, logged_rule))
    for name, args, logged_rule in ADDS
]
CASES += [
    # The new rule goes to the end; the others and the mode stay.
    Case("add behind existing rules", ADD + ["-vid", "0441", "-pid", "0012"],
         scenario=["policy client 1", PRINTER, PAIR], stdout=ADDED,
         requests=START + [SIZE, READ] + written(1, PRINTER_LOG, PAIR_LOG, PAIR_LOG)),
    Case("add refused by the service", ADD + ["-class", "7"],
         scenario=["refuse 0x300C 7 300 5"],
         stderr=error(28, b"This function is disabled by administrator\n"), status=5,
         requests=START + [SIZE, READ] + written(0, logged(0x08, cls=7, name="Class: 07"))),
    Case("add with the read failing", ADD + ["-class", "7"],
         scenario=["nth 2 fault 0x300B close-after 0"],
         stderr=error(28, report(BROKEN_PIPE, MODE_NOT_RECEIVED)), status=5,
         requests=START + [SIZE, CUT]),
]

# Incomplete criteria are refused after the read, before any write.
CASES += [
    Case("add refused: " + name, ADD + args, scenario=[PRINTER],
         stderr=error(28, report(0, 0)), status=5, requests=START + [SIZE, READ])
    for name, args in [
        ("pid without vid", ["-pid", "0012"]),
        ("subclass without class", ["-subclass", "6"]),
        ("protocol without subclass", ["-class", "8", "-protocol", "0x50"]),
    ]
]
# Texts that do not fit their fields are refused before anything is sent.
CASES += [
    Case("add refused: " + name, ADD + args, scenario=[PRINTER],
         stderr=error(28, b"Invalid parameters\n"), status=5, requests=START)
    for name, args in [
        ("serial of 256 characters", ["-serial", "s" * 256, "-rulename", "n"]),
        ("port of 256 characters", ["-usbport", "p" * 256, "-rulename", "n"]),
        ("name of 256 characters", ["-class", "1", "-rulename", "n" * 256]),
        ("generated name of 256 characters", ["-serial", "s" * 248]),
    ]
]

# ---- Removing --------------------------------------------------------------

REMOVED = success(b"Device Policy rule has been removed\n")
REM = ["-remrule", "usbclient"]
AB1 = rule(0x80, serial="AB1", name="ab1")
AB1_LOG = logged(0x80, serial="AB1", name="ab1")
ABC = rule(0x80, serial="ABC", name="abc")
XAB_LOG = logged(0x80, serial="XAB", name="xab")
PORT_AB_LOG = logged(0xC0, port="3-1", serial="AB", name="port and serial")
POLICY = ["policy client 2", AB1, rule(0x80, serial="XAB", name="xab"), PAIR, ABC,
          rule(0xC0, port="3-1", serial="AB", name="port and serial")]

CASES += [
    Case("remove by exact criteria", REM + ["-vid", "0441", "-pid", "0012"], scenario=POLICY,
         stdout=REMOVED, requests=START + [SIZE, READ] + written(
             2, AB1_LOG, XAB_LOG, logged(0x80, serial="ABC", name="abc"), PORT_AB_LOG)),
    # Every rule whose only criterion is a serial number beginning with AB.
    Case("remove several by prefix", REM + ["-serial", "AB"], scenario=POLICY, stdout=REMOVED,
         requests=START + [SIZE, READ] + written(2, XAB_LOG, PAIR_LOG, PORT_AB_LOG)),
    Case("remove by port prefix and serial", REM + ["-usbport", "3", "-serial", "A"],
         scenario=POLICY, stdout=REMOVED, requests=START + [SIZE, READ] + written(
             2, AB1_LOG, XAB_LOG, PAIR_LOG, logged(0x80, serial="ABC", name="abc"))),
    Case("remove the last rule", REM + ["-class", "7"], scenario=["policy client 1", PRINTER],
         stdout=REMOVED, requests=START + [SIZE, READ] + written(1)),
    Case("remove refused by the service", REM + ["-class", "7"],
         scenario=[PRINTER, "refuse 0x300C 7 300 1460"],
         stderr=error(29, b"Synchronization error 0x7012c. Please try again.\n"), status=5,
         requests=START + [SIZE, READ] + written(0)),
    Case("remove with the read failing", REM + ["-class", "7"],
         scenario=[PRINTER, "nth 2 fault 0x300B close-after 0"],
         stderr=error(29, report(BROKEN_PIPE, MODE_NOT_RECEIVED)), status=5,
         requests=START + [SIZE, CUT]),
]
NOT_MATCHED = error(30, report(0, 0))
CASES += [
    Case("remove, nothing matched: " + name, REM + args, scenario=POLICY, stderr=NOT_MATCHED,
         status=5, requests=START + [SIZE, READ])
    for name, args in [
        ("fewer criteria than the rule", ["-vid", "0441"]),
        ("other pid", ["-vid", "0441", "-pid", "0013"]),
        ("serial in other letter case", ["-serial", "ab"]),
        ("serial longer than the rule's", ["-serial", "AB12"]),
        ("port alone", ["-usbport", "3-1"]),
    ]
]
CASES.append(Case("remove from an empty list", REM + ["-class", "7"], stderr=NOT_MATCHED,
                  status=5, requests=START + [SIZE]))

# ---- Mode ------------------------------------------------------------------

CHANGED = success(b"Device Policy mode has been changed\n")
MODE = ["-setpolicymode", "usbclient"]
CASES += [
    Case("mode %s" % word, MODE + [word], scenario=["policy client 1", PRINTER, PAIR],
         stdout=CHANGED, requests=START + [SIZE, READ] + written(mode, PRINTER_LOG, PAIR_LOG))
    for word, mode in [("disable", 0), ("allow", 1), ("deny", 2)]
]
CASES += [
    Case("mode of an empty list", MODE + ["deny"], scenario="policy client 1", stdout=CHANGED,
         requests=START + [SIZE, READ] + written(2)),
    Case("mode refused", MODE + ["allow"], scenario=["refuse 0x300C 7 300 5"],
         stderr=error(32, b"This function is disabled by administrator\n"), status=5,
         requests=START + [SIZE, READ] + written(1)),
    Case("mode missing", MODE, stderr=error(33), status=1, requests=START),
]
