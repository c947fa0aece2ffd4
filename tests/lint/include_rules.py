#!/usr/bin/env python3
"""Checks every quoted #include of the project's own sources against the
layer matrix below, and reports each forbidden one as FILE:LINE.

The per-target include roots that CMake builds (varenta_layer) stop most
upward includes at compile time, but not all: "../link/x.h" and a bare
"x.h" beside the including file reach past them, and a root holds whole
layers, so "the front end includes only link/varenta_api.h" or "the service
uses only the service end of the pipe codec" cannot be said there. This
check says them.

    include_rules.py [--root DIR]   check the tree at DIR (default: the
                                    checkout this script is in)
    include_rules.py --self-test    seeded trees, each with one include,
                                    checked for the verdict it must get
"""

import argparse
import os
import re
import sys
import tempfile

# The folders whose files are checked.
SOURCE_FOLDERS = ("frontend", "link", "protocol", "platform", "service", "tests", "bench",
                  "completion")
SOURCE_SUFFIXES = (".cc", ".h")

# protocol/pipe/'s shared files: those directly in the folder, not in
# client/ or service/.
PIPE_SHARED = "protocol/pipe/*"
BYTE_STREAM = "protocol/byte_stream.h"

# Who may include what, the most specific folder first. A rule is a path
# prefix ending in "/" (that folder and everything under it), a folder
# ending in "/*" (only the files directly in it), or one file. None: any
# project header.
LAYERS = [
    ("frontend/", ["frontend/", "link/varenta_api.h", "platform/platform.h"]),
    # The link implements the byte channel over its pipe, so it takes the
    # stream interface beside the shared and client ends of the pipe codec.
    ("link/", ["link/", PIPE_SHARED, "protocol/pipe/client/", BYTE_STREAM,
               "platform/platform.h"]),
    ("protocol/pipe/client/", [PIPE_SHARED, "protocol/pipe/client/", BYTE_STREAM, "platform/"]),
    ("protocol/pipe/service/", [PIPE_SHARED, "protocol/pipe/service/", BYTE_STREAM, "platform/"]),
    ("protocol/pipe/", [PIPE_SHARED, BYTE_STREAM, "platform/"]),
    ("protocol/usbip/", ["protocol/usbip/", BYTE_STREAM, "platform/"]),
    ("protocol/", [BYTE_STREAM, "platform/"]),
    ("platform/", ["platform/"]),
    ("service/", ["service/", PIPE_SHARED, "protocol/pipe/service/", "protocol/usbip/",
                  BYTE_STREAM, "platform/"]),
    # The generator prints the parser's option table.
    ("completion/", ["completion/", "frontend/"]),
    ("tests/", None),
    ("bench/", None),
]

# Includes that break the matrix today and are being moved; each pair is
# allowed until its move lands, and a pair that no longer occurs is named
# so that it can be struck from this list.
#   (including file, included header)
KNOWN_VIOLATIONS = [
    # The client's session requests read the error reply through the
    # service end's wire helpers.
    ("protocol/pipe/service_requests.cc", "protocol/pipe/service/service_wire.h"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]*)"')


def matches(rule, header):
    if rule.endswith("/*"):
        folder = rule[:-1]
        return header.startswith(folder) and "/" not in header[len(folder):]
    if rule.endswith("/"):
        return header.startswith(rule)
    return header == rule


def layer_of(path):
    for prefix, allowed in LAYERS:
        if path.startswith(prefix):
            return prefix, allowed
    return None, None


def verdict(path, header):
    """Why path may not include header, or None when it may."""
    if "/" not in header:
        return "a bare file name: include it by its path from the top of the tree"
    parts = header.split("/")
    if ".." in parts or "." in parts or header.startswith("/"):
        return "a relative path: include it by its path from the top of the tree"
    if parts[0] not in SOURCE_FOLDERS:
        return "not a folder of the tree"
    prefix, allowed = layer_of(path)
    if allowed is None or any(matches(rule, header) for rule in allowed):
        return None
    shown = [rule[:-1] + " (its own files, not its subfolders)" if rule.endswith("/*") else rule
             for rule in allowed]
    return "%s may include only %s" % (prefix, ", ".join(shown))


def source_files(root):
    for folder in SOURCE_FOLDERS:
        top = os.path.join(root, folder)
        for directory, subdirs, files in os.walk(top):
            subdirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(directory, name)
                    yield os.path.relpath(full, root).replace(os.sep, "/")


def includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def check(root, known=None):
    """The forbidden includes as "FILE:LINE: ..." lines, and the pairs of the
    known list that no longer occur."""
    known = set(KNOWN_VIOLATIONS if known is None else known)
    seen = set()
    problems = []
    for path in source_files(root):
        for number, header in includes(root, path):
            why = verdict(path, header)
            if why is None:
                continue
            if (path, header) in known:
                seen.add((path, header))
                continue
            problems.append('%s:%d: #include "%s": %s' % (path, number, header, why))
    return problems, sorted(known - seen)


def run(root):
    problems, stale = check(root)
    for pair in stale:
        print('note: "%s" no longer includes "%s"; strike the pair from KNOWN_VIOLATIONS in %s'
              % (pair[0], pair[1], os.path.relpath(__file__, root)))
    for line in problems:
        print(line)
    if problems:
        print("%d forbidden include%s" % (len(problems), "" if len(problems) == 1 else "s"))
        return 1
    print("includes: every quoted include follows the layer matrix")
    return 0


# Seeded trees for the self-test: (including file, included header, allowed).
SELF_TEST_CASES = [
    ("frontend/dispatch.cc", "frontend/messages.h", True),
    ("frontend/dispatch.cc", "link/varenta_api.h", True),
    ("frontend/dispatch.cc", "link/api_iface.h", False),
    ("frontend/dispatch.cc", "protocol/pipe/wire.h", False),
    ("frontend/dispatch.cc", "platform/posix/handles_posix.h", False),
    ("frontend/dispatch.cc", "messages.h", False),
    ("frontend/dispatch.cc", "../link/api_iface.h", False),
    ("frontend/dispatch.cc", "frontend/../link/api_iface.h", False),
    ("link/worker.cc", "protocol/pipe/client/cache.h", True),
    ("link/worker.cc", "protocol/pipe/wire.h", True),
    ("link/pipe_channel.h", "protocol/byte_stream.h", True),
    ("link/worker.cc", "protocol/pipe/service/command_service.h", False),
    ("link/worker.cc", "protocol/usbip/usbip_wire.h", False),
    ("link/worker.cc", "frontend/messages.h", False),
    ("protocol/pipe/wire.cc", "protocol/pipe/client/cache.h", False),
    ("protocol/pipe/wire.cc", "protocol/usbip/usbip_wire.h", False),
    ("protocol/pipe/client/cache.cc", "protocol/pipe/client/cache.h", True),
    ("protocol/pipe/client/cache.cc", "protocol/pipe/framing.h", True),
    ("protocol/pipe/client/cache.cc", "protocol/pipe/service/snapshot_writer.h", False),
    ("protocol/pipe/service/snapshot_writer.h", "protocol/pipe/client/cache.h", False),
    ("protocol/pipe/service/snapshot_writer.h", "protocol/pipe/wire.h", True),
    ("protocol/usbip/usbip_ops.cc", "protocol/byte_stream.h", True),
    ("protocol/usbip/usbip_ops.cc", "protocol/pipe/wire.h", False),
    ("protocol/byte_stream.cc", "platform/platform.h", True),
    ("protocol/byte_stream.cc", "link/api_iface.h", False),
    ("platform/posix/pipe_posix.cc", "platform/posix/handles_posix.h", True),
    ("platform/posix/pipe_posix.cc", "protocol/byte_stream.h", False),
    ("service/main.cc", "service/ipc/handlers.h", True),
    ("service/main.cc", "protocol/pipe/service/command_service.h", True),
    ("service/main.cc", "protocol/usbip/usbip_ops.h", True),
    ("service/main.cc", "protocol/pipe/client/command_exchange.h", False),
    ("service/main.cc", "link/varenta_api.h", False),
    ("service/main.cc", "frontend/messages.h", False),
    ("tests/frontend/dispatch_test.cc", "protocol/pipe/client/cache.h", True),
    ("tests/frontend/dispatch_test.cc", "dispatch.h", False),
    ("bench/list_bench.cc", "service/state/store.h", True),
]


def self_test():
    failures = 0
    for path, header, allowed in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, os.path.dirname(path)))
            with open(os.path.join(root, path), "w") as f:
                f.write('// seeded\n#include <string>\n\n#include "%s"\n' % header)
            problems, _ = check(root, known=[])
            expected = [] if allowed else ['%s:4: #include "%s": ' % (path, header)]
            if allowed:
                ok = problems == []
            else:
                ok = len(problems) == 1 and problems[0].startswith(expected[0])
            if not ok:
                failures += 1
                print("FAIL: %s including %s should be %s; the check said %r"
                      % (path, header, "allowed" if allowed else "refused", problems))
    # A known pair is let through, and named once it no longer occurs.
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "service"))
        with open(os.path.join(root, "service/main.cc"), "w") as f:
            f.write('#include "link/varenta_api.h"\n')
        known = [("service/main.cc", "link/varenta_api.h"), ("service/gone.cc", "link/x.h")]
        problems, stale = check(root, known=known)
        if problems or stale != [("service/gone.cc", "link/x.h")]:
            failures += 1
            print("FAIL: the known list: problems %r, stale %r" % (problems, stale))
    total = len(SELF_TEST_CASES) + 1
    print("%d passed, %d failed" % (total - failures, failures))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    return run(os.path.normpath(args.root))


if __name__ == "__main__":
    sys.exit(main())
