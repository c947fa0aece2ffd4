"""The fixed texts: usage, about, version, and the command-line messages.
Each needs a started shell, so each log holds the start-up requests."""

from run_e2e import Case
from texts import ABOUT, STARTUP_REQUESTS, USAGE, VERSION, error, report

SHOWN = [
    # (name, args, stdout, stderr, status)
    ("usage for no arguments", [], USAGE, b"", 1),
    ("usage for -help", ["-help"], USAGE, b"", 1),
    ("usage for -share, not dispatched", ["-share", "1-2"], USAGE, b"", 1),
    ("usage for -autoshare on", ["-autoshare", "on"], USAGE, b"", 1),
    ("usage for -list clients", ["-list", "clients"], USAGE, b"", 1),
    ("usage for -setpolicymode usbserver", ["-setpolicymode", "usbserver", "allow"],
     USAGE, b"", 1),
    # -silent passes over the word after it, so nothing chose an action.
    ("usage after -silent -list", ["-silent", "-list"], USAGE, b"", 1),
    ("about", ["-info"], ABOUT, b"", 0),
    ("about, short form", ["-i"], ABOUT, b"", 0),
    ("version", ["-version"], VERSION, b"", 0),
    ("version twice", ["-version", "-version"], VERSION, b"", 0),
    # A word that is no option of the table is an invalid parameter.
    ("unknown option", ["-bogus"], b"", error(34), 1),
    ("option in capitals", ["-HELP"], b"", error(34), 1),
    ("stray word", ["1-2"], b"", error(34), 1),
    ("syntax error after -list", ["-list", "bogus"], b"", error(33), 1),
    ("syntax error, keyword missing", ["-autoshare"], b"", error(33), 1),
    ("syntax error, bad ids", ["-connectto", "0-5"], b"", error(33), 1),
    ("multiple actions", ["-connect", "1-2", "-disconnect", "1-2"], b"", error(9), 1),
    ("multiple actions, about and version", ["-info", "-version"], b"", error(9), 1),
]

CASES = [
    Case(name, args, stdout=stdout, stderr=stderr, status=status, requests=STARTUP_REQUESTS)
    for name, args, stdout, stderr, status in SHOWN
]

# Texts come only after the service was reached.
CASES += [
    Case("usage with the service down", [], pipe="none",
         stderr=error(2, report(162, 0)), status=2),
    Case("about with the service down", ["-info"], pipe="stale",
         service={"LoadState": "not-found"}, stderr=error(2, report(1063, 0)), status=2),
    Case("version with a mismatched handshake", ["-version"], scenario="handshake 4",
         stderr=error(1), status=2, requests=[]),
]

# Both streams sharing one file, as "2>&1" makes them: the usage text and an
# error report each arrive whole.
CASES += [
    Case("usage, both streams to one file", [], stdout=USAGE, merged=True, status=1,
         requests=STARTUP_REQUESTS),
    Case("error report, both streams to one file", ["-bogus"], stdout=error(34), merged=True,
         status=1, requests=STARTUP_REQUESTS),
]
