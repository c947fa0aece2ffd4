#!/usr/bin/env python3
"""The bash completion of varentash against the parser's option table.

The table comes from varentash-completion-gen --offered (the program reads
the parser's own table and the dispatch), never from a copy; the completion is the installed
script, loaded as bash-completion loads it, and asked as bash asks it. With
the test peer playing the service, the identifiers and addresses come from
the real shell's -list.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from peer_process import start_peer  # noqa: E402

# Load the script inside a function, as bash-completion does, then complete
# the words given after the script's path.
DRIVER = r'''
load() { . "$1"; }
load "$1"; shift
COMP_WORDBREAKS=$' \t\n"'"'"'><=;|&(:'
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
_varentash
printf '%s\n' "${COMPREPLY[@]}"
'''


def bash_words(words):
    """The words as bash splits them, ":" being a word break."""
    split = []
    for word in words:
        pieces = [piece for piece in re.split('(:)', word) if piece != '']
        split.extend(pieces or [''])
    return split


class Completion:
    def __init__(self, script, shell, env):
        self.script, self.shell, self.env = script, shell, env

    def offers(self, *words):
        result = subprocess.run(
            ['bash', '-c', DRIVER, 'bash', self.script, self.shell] + bash_words(words),
            capture_output=True, text=True, env=self.env, timeout=30)
        if result.returncode != 0 or result.stderr:
            raise AssertionError(f'completion of {words} failed: {result.stderr}')
        return [line for line in result.stdout.split('\n') if line]


def read_table(generator):
    """Each offered option with its arguments: [(form, [keywords])]."""
    out = subprocess.run([generator, '--offered'], capture_output=True, text=True,
                         check=True).stdout
    table = {}
    for line in out.splitlines():
        word, *arguments = line.split(' ')
        parsed = []
        for argument in arguments:
            argument = argument.partition('=')[0]
            form, _, keywords = argument.partition(':')
            parsed.append((form, keywords.split(',') if keywords else []))
        assert word not in table, f'{word} twice in the table'
        table[word] = parsed
    return table


def valid_word(form, keywords):
    if keywords:
        return keywords[0]
    return 'host:1' if form.startswith('address') else '1-2'


failures = []


def check(title, got, expected):
    if sorted(got) != sorted(expected) or len(set(got)) != len(got):
        missing = sorted(set(expected) - set(got))
        extra = sorted(set(got) - set(expected))
        failures.append(f'{title}: missing {missing}, not expected {extra}, offered {len(got)}')


def check_table(completion, table):
    options = list(table)
    check('every option, nothing else', completion.offers(''), options)
    check('options by prefix', completion.offers('-auto'),
          [o for o in options if o.startswith('-auto')])
    check('no option matches', completion.offers('-zzz'), [])
    for option, arguments in table.items():
        before = [option]
        for place, (form, keywords) in enumerate(arguments):
            got = completion.offers(*before, '')
            if form == 'keyword':
                check(f'{option} keyword {place + 1}', got, keywords)
            elif form in ('number', 'text', 'word'):
                check(f'{option} {form} {place + 1}', got, [])
            else:
                # No service here: only the words the form itself allows.
                check(f'{option} {form} {place + 1}', got, keywords)
                check(f'{option} skips its {form}', completion.offers(*before, '-'), options)
            before.append(valid_word(form, keywords))
        check(f'options after {option} and its arguments', completion.offers(*before, ''),
              options)




# The demo listing by kind.
SERVERS = ['1', '2']
ADDRESSES = ['192.168.0.10:32032', 'usbhub.lab:32032']
REMOTE = ['1-3', '1-4', '1-5']
LOCAL = ['7', '8']

# What each option takes from the listing, as the shell resolves it: a
# connect ignores a lone number, removing a server ignores SERVER-DEVICE,
# an exclusion's lone number is a local device, and an added address
# cannot be added again. The shell line that each offered word completes,
# with {} for the word, must then be carried out.
LISTING_CASES = [
    (('-connect', ''), REMOTE, '-connect {}'),
    (('-disconnect', ''), REMOTE, '-disconnect {}'),
    (('-connect', '1-'), REMOTE, '-connect {}'),
    (('-addexclude', ''), LOCAL + REMOTE, '-addexclude {}'),
    (('-remexclude', ''), LOCAL + REMOTE, '-remexclude {}'),
    (('-remserver', ''), SERVERS + ADDRESSES, '-remserver {}'),
    (('-r', '2'), ['2'], '-r {}'),
    (('-autoconnect', 'on', ''), SERVERS + REMOTE, '-autoconnect on {}'),
    (('-autoconnectoff', ''), SERVERS + REMOTE, '-autoconnectoff {}'),
    (('-addserver', ''), [], None),
    (('-connect', '-server', ''), ADDRESSES, '-autoconnecton -server {}'),
    (('-connect', '-server', 'usb'), ['usbhub.lab:32032'], None),
]

# Option words and keywords whose actions the shell answers with the usage
# text: offering them would only lead there.
NOT_CARRIED_OUT = ['-share', '-s', '-unshare', '-t', '-autoshare', '-autoshareon',
                   '-autoshareoff', '-conclients', '-clients', '-listclients', '-connectto',
                   '-disconnectfrom', '-remoteautoconnect', '-createcallback', '-closecallback']
KEYWORD_CASES = [
    (('-list', ''), ['devices', 'devicepolicy']),
    (('-addrule', ''), ['usbclient']),
    (('-setpolicymode', ''), ['usbclient']),
    (('-autoconnect', ''), ['on', 'off']),
]


def check_offers(completion):
    options = completion.offers('')
    for word in NOT_CARRIED_OUT:
        if word in options:
            failures.append(f'{word} offered, but the shell does not carry it out')
    for words, expected in KEYWORD_CASES:
        check(f'keywords after {words}', completion.offers(*words), expected)


def run_shell(shell, pipe_dir, line):
    return subprocess.run([shell] + line.split(' '), capture_output=True, text=True,
                          env=dict(os.environ, VARENTA_PIPE_DIR=pipe_dir), timeout=30)


def check_listing(completion, shell, pipe_dir):
    offered_lines = []
    for words, expected, line in LISTING_CASES:
        got = completion.offers(*words)
        check(f'listing words after {words}', got, expected)
        if line:
            offered_lines.extend(line.format(word) for word in got)
    # Bash puts back only what follows the last colon.
    check('port after the colon', completion.offers('-remserver', '192.168.0.10:'), ['32032'])
    for line in offered_lines:
        result = run_shell(shell, pipe_dir, line)
        if result.returncode != 0 or 'OPERATION SUCCESSFUL' not in result.stdout:
            failures.append(f'offered, then refused: varentash {line}: status '
                            f'{result.returncode}, {result.stdout.strip()!r}')


def main():
    parser = argparse.ArgumentParser()
    for name in ('generator', 'script', 'shell', 'peer', 'scenario'):
        parser.add_argument('--' + name, required=True)
    args = parser.parse_args()
    table = read_table(args.generator)
    with tempfile.TemporaryDirectory() as work:
        pipe_dir = os.path.join(work, 'pipe')
        env = dict(os.environ, VARENTA_PIPE_DIR=pipe_dir, LC_ALL='C')
        completion = Completion(args.script, args.shell, env)
        check_table(completion, table)
        check_offers(completion)
        check('no service, no identifiers', completion.offers('-connect', ''), [])
        peer = start_peer(args.peer, args.scenario, pipe_dir, work)
        try:
            check_listing(completion, args.shell, pipe_dir)
        finally:
            peer.kill()
            peer.wait()
    for failure in failures:
        print('FAIL', failure)
    print(f'{len(table)} options checked, {len(failures)} failures')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
