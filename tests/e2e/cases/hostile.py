"""A service that sends what no real service would: counts far beyond any
configuration, replies that never settle. The shell must end by itself with
a clear failure, never crash or grow without bound."""

from run_e2e import Case
from texts import STARTUP_REQUESTS as START, error, location, report, startup_failure

INVALID_DATA = 13
PARTIAL_COPY = 299

POLICY_HEAD = (b"\n================= VARENTA OPERATION SUCCESSFUL ===============\n\n"
               b"List of Device Policy\n\n")
POLICY_TAIL = b"===================== ======================= ===================\n"
EMPTY_POLICY_LIST = POLICY_HEAD + b"\n" + POLICY_TAIL

CUT = "0x300B 1 -"
SIZE = "0x300B 1 0"
READ = "0x300B 1 1"

# A rule with every number 0 and three empty texts, as the read reply has it.
EMPTY_RULE = "00000000 0000 0000 00 00 00 00000000 00000000 00000000"

# 0x005420DC rules of 779 bytes are 4,294,966,644 bytes: a byte size that
# only just fits 32 bits, and wraps when rounded up to whole records.
WRAPPING_POLICY = "raw 0x300B 01 DC205400 %s %s" % (EMPTY_RULE, EMPTY_RULE)
COUNT_TOO_LARGE = location(14, 3049)

CASES = [
    Case("policy count that wraps the buffer size", ["-setpolicymode", "usbclient", "deny"],
         scenario=[WRAPPING_POLICY],
         stderr=error(32, report(INVALID_DATA, COUNT_TOO_LARGE)), status=5,
         requests=START + [CUT]),
    # Five bytes that announce 4.2 GB of rules.
    Case("policy count alone, listed", ["-list", "devicepolicy"],
         scenario=["raw 0x300B 01 DC205400"], stdout=EMPTY_POLICY_LIST,
         requests=START + [CUT]),
    Case("policy count alone, rule added", ["-addrule", "usbclient", "-class", "7"],
         scenario=["raw 0x300B 01 DC205400"],
         stderr=error(28, report(INVALID_DATA, COUNT_TOO_LARGE)), status=5,
         requests=START + [CUT]),
    Case("policy count of 65536", ["-list", "devicepolicy"],
         scenario=["raw 0x300B 00 00000100"], stdout=EMPTY_POLICY_LIST,
         requests=START + [CUT]),
]

# Every size query finds one rule, every full read two: the list never
# settles. The shell gives up after five reads with the last one's failure.
GROWING = (["raw 0x300B 01 01000000 %s" % EMPTY_RULE]
           + ["nth %d raw 0x300B 01 02000000 %s %s" % (k, EMPTY_RULE, EMPTY_RULE)
              for k in range(2, 41, 2)])
CASES += [
    Case("policy that grows on every read, listed", ["-list", "devicepolicy"],
         scenario=GROWING, stdout=EMPTY_POLICY_LIST, requests=START + [SIZE, READ] * 5),
    Case("policy that grows on every read, rule added", ["-addrule", "usbclient", "-class", "7"],
         scenario=GROWING,
         stderr=error(28, report(PARTIAL_COPY, location(14, 3124))), status=5,
         requests=START + [SIZE, READ] * 5),
]

# Snapshot counts beyond their bounds (65,536 servers, 131,072 devices,
# 65,536 extras) fail the start-up at the count's own site.
CASES += [
    Case("snapshot server count above its bound", ["-version"],
         scenario=["raw 0x1002 01000100"],
         stderr=startup_failure(INVALID_DATA, location(14, 3973)), status=2, requests=START),
    Case("snapshot device count above its bound", ["-version"],
         scenario=["raw 0x1002 00000000 01000200"],
         stderr=startup_failure(INVALID_DATA, location(14, 4022)), status=2, requests=START),
    Case("snapshot extra count above its bound", ["-version"],
         scenario=["raw 0x1002 00000000 00000000 01000100"],
         stderr=startup_failure(INVALID_DATA, location(14, 4150)), status=2, requests=START),
]

# A connect reply that announces 0xFFFFFFFF extra words.
CONNECT_SNAPSHOT = 'server 1 0 0 "192.168.0.10" 192.168.0.10 32032 0 2 0'
CASES += [
    Case("connect reply with endless extra words", ["-connect", "1-3"],
         scenario=[CONNECT_SNAPSHOT, "raw 0x2003 01000000 FFFFFFFF 8F040000"],
         stderr=error(17, report(INVALID_DATA, location(14, 1407))), status=5,
         requests=START + ["0x2003 1 3"]),
]
