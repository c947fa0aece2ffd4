#!/usr/bin/env bash
# Runs every test: the native suite (unit and end-to-end), the same suite
# built with AddressSanitizer and UndefinedBehaviorSanitizer, again built
# with ThreadSanitizer, and the Windows program's suite under Wine. Name
# suites to run only those:
#   ./test.sh [native] [sanitize] [tsan] [windows]
set -euo pipefail
cd "$(dirname "$0")"
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(native sanitize tsan windows)
jobs=$(nproc)

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVARENTA_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

for suite in "${suites[@]}"; do
  echo "=== $suite"
  case $suite in
    native)
      configure_and_build build/native -DVARENTA_BENCHMARKS=ON
      ctest --test-dir build/native --output-on-failure -j "$jobs" ;;
    sanitize)
      configure_and_build build/sanitize -DVARENTA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
      ctest --test-dir build/sanitize --output-on-failure -j "$jobs" ;;
    tsan)
      configure_and_build build/tsan -DVARENTA_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
      # A reported race fails the test that showed it.
      TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
        ctest --test-dir build/tsan --output-on-failure -j "$jobs" ;;
    windows)
      configure_and_build build/windows -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake"
      tests/wine/run-wine-tests.sh build/windows ;;
    *) echo "unknown suite: $suite" >&2; exit 2 ;;
  esac
done
