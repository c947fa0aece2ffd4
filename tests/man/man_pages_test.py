#!/usr/bin/env python3
"""The manual pages render without a warning, and varentash(1) names every
option and keyword of the parser's table (from varentash-completion-gen
--describe), so a new option cannot go undocumented."""
import argparse
import os
import subprocess
import sys


def warnings_of(page):
    """What groff and man say about the page beyond its text."""
    said = []
    groff = subprocess.run(['groff', '-ww', '-z', '-man', page], capture_output=True, text=True)
    said += groff.stderr.splitlines()
    env = dict(os.environ, MANWIDTH='80', LC_ALL='C.UTF-8')
    man = subprocess.run(['man', '--warnings', '-l', page], capture_output=True, text=True,
                         env=env)
    said += man.stderr.splitlines()
    if man.returncode != 0 or not man.stdout.strip():
        said.append(f'man -l ended with {man.returncode}, {len(man.stdout)} characters')
    return said


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--generator', required=True)
    parser.add_argument('pages', nargs='+')
    args = parser.parse_args()
    failures = []
    for page in args.pages:
        failures += [f'{page}: {line}' for line in warnings_of(page)]

    shell_page = next(page for page in args.pages if os.path.basename(page).startswith('varentash.'))
    source = open(shell_page, encoding='utf-8').read()
    table = subprocess.run([args.generator, '--describe'], capture_output=True, text=True,
                           check=True).stdout
    words = set()
    for line in table.splitlines():
        option, *arguments = line.split(' ')
        words.add(option)
        for argument in arguments:
            _, _, keywords = argument.partition(':')
            words.update(k for k in keywords.split(',') if k and k != '*')
    for word in sorted(words):
        if f'\\fB{word}\\fR' not in source:
            failures.append(f'{shell_page}: {word} is not documented')
    for failure in failures:
        print('FAIL', failure)
    print(f'{len(args.pages)} pages, {len(words)} words checked, {len(failures)} failures')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
