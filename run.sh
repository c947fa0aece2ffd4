#!/usr/bin/env bash
# Builds varentash and runs it against the test peer, which plays the
# Varenta Client service with a small demo configuration:
#   ./run.sh            the -list action
#   ./run.sh -info      any other command line
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake -S . -B build/native -G Ninja >/dev/null
cmake --build build/native --target varentash varenta-peer >/dev/null

work=$(mktemp -d)
trap 'kill "$peer" 2>/dev/null || true; wait "$peer" 2>/dev/null || true; rm -rf "$work"' EXIT
export VARENTA_PIPE_DIR=$work/pipe
build/native/tests/varenta-peer --scenario tests/demo/demo.scenario \
  --log "$work/requests.log" --ready "$work/ready" &
peer=$!
for _ in $(seq 100); do [ -e "$work/ready" ] && break; sleep 0.05; done

[ $# -gt 0 ] || set -- -list
status=0
build/native/varentash "$@" || status=$?
exit $status
