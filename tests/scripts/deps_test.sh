#!/usr/bin/env bash
# scripts/deps.sh on a machine where something is missing and cannot be
# installed: it must stop with status 1 and one sentence naming what is
# missing and why, and must not try to install anything.
#   deps_test.sh PATH/TO/scripts/deps.sh
set -u
deps=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A PATH holding the tools the script looks for, except ninja; the rest of
# what it runs is linked in by name.
make_bin() {
  local bin=$1; shift
  mkdir -p "$bin"
  for tool in cmake g++ python3 file grep dpkg dpkg-query setpriv scdoc gzip man groff fusermount3 \
      stunnel4 certtool openssl "$@"; do
    local found
    found=$(command -v "$tool") && ln -sf "$found" "$bin/$tool"
  done
}

expect() {
  local name=$1 status=$2 err=$3 pattern=$4
  if [ "$status" -ne 1 ]; then
    echo "FAIL $name: exit status $status, expected 1"; failures=$((failures + 1))
  elif ! printf '%s\n' "$err" | grep -Eq "$pattern"; then
    echo "FAIL $name: said: $err"; failures=$((failures + 1))
  elif [ "$(printf '%s\n' "$err" | wc -l)" -ne 1 ]; then
    echo "FAIL $name: more than one line: $err"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# No apt-get at all.
make_bin "$work/plain" id
err=$(PATH="$work/plain" /bin/bash "$deps" 2>&1 >/dev/null); status=$?
expect "no apt-get" "$status" "$err" \
  '^Missing ninja( and [^(]*)? \(Debian packages: ninja-build[^)]*\), and there is no apt-get to install them; install them by hand\.$'

# apt-get there, but not root: nothing may be run through it.
make_bin "$work/user"
printf '#!/bin/sh\necho 1000\n' >"$work/user/id"
printf '#!/bin/sh\necho called >"%s/apt-called"\nexit 1\n' "$work" >"$work/user/apt-get"
chmod +x "$work/user/id" "$work/user/apt-get"
err=$(PATH="$work/user" /bin/bash "$deps" --windows 2>&1 >/dev/null); status=$?
expect "not root" "$status" "$err" \
  '^Missing ninja.* \(Debian packages: ninja-build.*\), and installing them with apt-get needs root; run scripts/deps\.sh as root\.$'
if [ -e "$work/apt-called" ]; then
  echo "FAIL not root: apt-get was run"; failures=$((failures + 1))
fi

# Nothing missing: no word, status 0.
make_bin "$work/full" id ninja i686-w64-mingw32-g++ wine
err=$(PATH="$work/full" /bin/bash "$deps" 2>&1); status=$?
if [ "$status" -ne 0 ] || [ -n "$err" ]; then
  echo "FAIL nothing missing: status $status, said: $err"; failures=$((failures + 1))
else
  echo "ok   nothing missing"
fi

[ "$failures" -eq 0 ]
