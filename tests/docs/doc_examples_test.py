#!/usr/bin/env python3
"""The varentash command lines of the README and the man pages, run as
written against the test peer playing the service.

Each line is taken from the documents themselves (an indented code line of
the README, an example line of a man page source), its trailing comment and
the page's line joins dropped, and run with the built shell in place of
"varentash". It must be carried out: status 0 and the output its action
gives, never the usage text or an error.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from peer_process import start_peer  # noqa: E402

SHELL_LINE = re.compile(r'^(?:build/native/)?varentash(?: |$)')


def readme_lines(path):
    lines = []
    with open(path, encoding='utf-8') as readme:
        for line in readme:
            if not line.startswith('    '):
                continue
            text = re.sub(r'\s+#.*$', '', line.strip())
            if SHELL_LINE.match(text):
                lines.append(text)
    return lines


def man_lines(path):
    """Example lines of a scdoc page: tab-indented or continuing a "++" line."""
    lines = []
    continuing = False
    with open(path, encoding='utf-8') as page:
        for line in page:
            joined = line.rstrip('\n').endswith('++')
            text = line.strip()
            if joined:
                text = text[:-2].rstrip()
            if (line.startswith('\t') or continuing) and SHELL_LINE.match(text):
                lines.append(text)
            continuing = joined
    return lines


def expected_shape(words):
    """What the output of a carried-out line looks like, by its action."""
    if words[0] in ('-list', '-l'):
        return re.compile(r'USB server at ')
    if words[0] == '-version':
        return re.compile(r'^Varenta\b.*v\.\d', re.M)
    return re.compile(r'OPERATION SUCCESSFUL')




def main():
    parser = argparse.ArgumentParser()
    for name in ('shell', 'peer', 'scenario', 'readme'):
        parser.add_argument('--' + name, required=True)
    parser.add_argument('pages', nargs='+')
    args = parser.parse_args()
    examples = [(args.readme, line) for line in readme_lines(args.readme)]
    for page in args.pages:
        examples += [(page, line) for line in man_lines(page)]
    failures = []
    # A document whose examples the reader cannot find here tests nothing.
    for document in [args.readme] + args.pages:
        if not any(source == document for source, _ in examples):
            failures.append(f'{document}: no varentash example found')
    with tempfile.TemporaryDirectory() as work:
        pipe_dir = os.path.join(work, 'pipe')
        peer = start_peer(args.peer, args.scenario, pipe_dir, work)
        try:
            for source, line in examples:
                words = shlex.split(line)[1:]
                result = subprocess.run([args.shell] + words, capture_output=True, text=True,
                                        env=dict(os.environ, VARENTA_PIPE_DIR=pipe_dir),
                                        timeout=30)
                shape = expected_shape(words) if words else None
                if result.returncode != 0 or shape is None or not shape.search(result.stdout):
                    failures.append(f'{os.path.basename(source)}: {line}: status '
                                    f'{result.returncode}, out {result.stdout.strip()!r}, '
                                    f'err {result.stderr.strip()!r}')
        finally:
            peer.kill()
            peer.wait()
    for failure in failures:
        print('FAIL', failure)
    print(f'{len(examples)} examples run, {len(failures)} failures')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
