#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a set time, side by side.
#   scripts/fuzz.sh [--keep-going] [seconds] [target...]
# Seconds per target default to 60; targets default to all of them
# (snapshot enumeration policy_reply command_reply handshake shell
# command_line service_request usbip_reply vhci_status config_file). Each target starts from its seed corpus in
# tests/fuzz/corpus/NAME and adds what it finds to build/fuzz/corpus/NAME,
# leaving the committed seeds as they are. A crash, a failed check, a leak
# or an input that takes too long is kept in build/fuzz/findings/NAME/ and
# makes the script end with status 1. A target stops at its first
# finding, unless --keep-going is given: then it runs in a child process
# that is started again after each finding, for the whole time.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=()
if [ "${1:-}" = "--keep-going" ]; then
  mode=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  shift
fi
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] ||
  targets=(snapshot enumeration policy_reply command_reply handshake shell command_line
    service_request usbip_reply vhci_status config_file state_poll)
build=build/fuzz

scripts/deps.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARENTA_LIBFUZZER=ON -DVARENTA_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  dict=tests/fuzz/$t.dict
  (
    cd "$build/tests/fuzz"
    # The new corpus first: libFuzzer adds what it finds to the first
    # folder named.
    ./"${t}_fuzz" "../../corpus/$t" "../../../../tests/fuzz/corpus/$t" \
      "${mode[@]}" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="../../findings/$t/" $( [ -f "../../../../$dict" ] && echo "-dict=../../../../$dict" ) \
      >"../../findings/$t.log" 2>&1
  ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

status=0
for t in "${targets[@]}"; do
  log=$build/findings/$t.log
  runs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#' || true)
  if [ -z "$runs" ]; then
    status=1
    echo "$t: did not run, see $log"
    continue
  fi
  found=$(find "$build/findings/$t" -type f | sort)
  if [ -n "$found" ]; then
    status=1
    echo "$t: $runs runs, FOUND:"
    for f in $found; do
      echo "  $f"
    done
  else
    echo "$t: $runs runs, nothing found"
  fi
done
echo "what each finding did: $build/findings/NAME.log"
exit $status
