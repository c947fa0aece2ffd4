#!/bin/sh
# Runs the Windows build's tests under Wine: every unit test program, then
# the end-to-end cases with the Windows shell and peer.
#
#   tests/wine/run-wine-tests.sh BUILD_DIR
#
# BUILD_DIR is a finished mingw build (cmake/mingw-i686.cmake); this script
# builds nothing. The Wine prefix is $WINEPREFIX, or BUILD_DIR/wine-prefix;
# a missing one is created first (32-bit, in a session of its own, so that
# its service manager is the one every later program talks to). One Wine
# server is started for the whole run and stopped at the end; a server that
# was already running for the prefix is used and left alone.
#
# The last line is "N passed, M failed" (unit tests and end-to-end cases
# together); the exit status is non-zero when anything failed.
set -u

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEPREFIX="${WINEPREFIX:-$build/wine-prefix}"

shell_exe="$build/varentash.exe"
peer_exe="$build/tests/varenta-peer.exe"
standin_exe="$build/tests/wine/varenta-standin-service.exe"
for program in "$shell_exe" "$peer_exe" "$standin_exe"; do
  if [ ! -f "$program" ]; then
    echo "missing $program: build BUILD_DIR first" >&2
    exit 2
  fi
done

logs=$(mktemp -d "${TMPDIR:-/tmp}/varenta-wine.XXXXXX")
started_at=$(date +%s)
server_pid=""

stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    wineserver -k >/dev/null 2>&1
    wait "$server_pid" 2>/dev/null
  fi
  server_pid=""
}
trap 'stop_server; rm -rf "$logs"' EXIT
trap 'exit 130' INT TERM

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating the Wine prefix $WINEPREFIX"
  setsid sh -c 'wineboot -i && wineserver -w' </dev/null >"$logs/prefix.log" 2>&1 || {
    cat "$logs/prefix.log" >&2
    echo "could not create the Wine prefix" >&2
    exit 2
  }
fi

# Our own server, in the foreground of a background job so that its pid is
# known; it exits at once if the prefix already has one, which then stays.
wineserver -f -p </dev/null >"$logs/wineserver.log" 2>&1 &
server_pid=$!
sleep 0.2
if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "a Wine server already runs for $WINEPREFIX: using it, leaving it running"
  server_pid=""
fi
# The first program starts Wine's own services; they inherit its standard
# handles, so it gets no pipe of ours.
wine cmd /c exit 0 </dev/null >/dev/null 2>&1

# The unit tests expect a machine without the service and without its
# registry key (a missing pipe then reads as "not installed"); the
# end-to-end cases stage their own.
stage_baseline() {
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[-HKEY_LOCAL_MACHINE\\Software\\Kestrane LLC\\Varenta Client\\6.0]\r\n' \
    >"$logs/no-key.reg"
  wine reg import "Z:$(printf '%s' "$logs/no-key.reg" | tr / '\\')" >/dev/null 2>&1 &&
    wine "$standin_exe" --stage "$@" </dev/null >"$logs/stage.log" 2>&1
}
if ! stage_baseline absent; then
  cat "$logs/stage.log" >&2
  echo "could not stage the service for the tests" >&2
  exit 1
fi

passed=0
failed=0

# One gtest program: its own summary gives the counts; a program that ends
# without one counts as one failure.
run_unit() {
  name=$(basename "$1" .exe)
  t0=$(date +%s)
  wine "$1" </dev/null >"$logs/$name.log" 2>&1
  status=$?
  seconds=$(( $(date +%s) - t0 ))
  ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$logs/$name.log" | tail -n 1)
  bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' "$logs/$name.log" | tail -n 1)
  ok=${ok:-0}
  bad=${bad:-0}
  if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then
    bad=1
    echo "$name: ended with status $status without a test summary"
    tail -n 20 "$logs/$name.log"
  fi
  grep '^\[  FAILED  \] [^0-9]' "$logs/$name.log" | sort -u
  echo "$name: $ok passed, $bad failed (${seconds} s)"
  passed=$((passed + ok))
  failed=$((failed + bad))
}

for program in "$build"/tests/*_tests.exe "$build"/tests/wine/*_tests.exe; do
  [ -f "$program" ] && run_unit "$program"
done

t0=$(date +%s)
python3 "$source_dir/tests/e2e/run_e2e.py" --wine --shell "$shell_exe" --peer "$peer_exe" \
  --cases "$source_dir/tests/e2e/cases" </dev/null >"$logs/e2e.log" 2>&1
e2e_status=$?
seconds=$(( $(date +%s) - t0 ))
grep -v '^[0-9]* passed, [0-9]* failed$' "$logs/e2e.log"
summary=$(tail -n 1 "$logs/e2e.log")
ok=$(printf '%s\n' "$summary" | sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1/p')
bad=$(printf '%s\n' "$summary" | sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\2/p')
if [ -z "$ok" ]; then
  ok=0
  bad=1
  echo "e2e: the driver ended without its summary"
elif [ "$e2e_status" -ne 0 ] && [ "$bad" -eq 0 ]; then
  bad=1
  echo "e2e: the driver failed with status $e2e_status"
fi
echo "e2e: $ok passed, $bad failed (${seconds} s)"
passed=$((passed + ok))
failed=$((failed + bad))

# Leave the prefix without the stand-in service and the registry key.
stage_baseline absent || echo "could not remove the stand-in service"
stop_server
echo "under Wine in $(( $(date +%s) - started_at )) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
