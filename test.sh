#!/usr/bin/env bash
# Runs every test: the lint (formatting, clang-tidy and the include layers:
# scripts/lint.sh), the native suite (unit and end-to-end), the same suite
# built with AddressSanitizer and UndefinedBehaviorSanitizer, again built
# with ThreadSanitizer, the Windows program's suite under Wine, the
# packages (scripts/package.sh's Debian
# package and Windows zip, checked and installed into a throwaway Debian
# root), and the kernel suite (tests/kernel: the shell and the service in a
# VM with Debian's kernel, attaching real USB devices through vhci_hcd).
# Name suites to run only those:
#   ./test.sh [lint] [native] [sanitize] [tsan] [windows] [package] [kernel]
# Each suite first installs what it needs (scripts/deps.sh, with --lint for
# the lint, --windows for the Windows suite, --package for the packages and
# --kernel for the kernel suite); when that cannot
# be done, the run stops with a sentence naming what is missing.
set -euo pipefail
cd "$(dirname "$0")"
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(lint native sanitize tsan windows package kernel)
for suite in "${suites[@]}"; do
  case $suite in
    lint|native|sanitize|tsan|windows|package|kernel) ;;
    *) echo "unknown suite: $suite (the suites are lint, native, sanitize, tsan, windows, package and kernel)" >&2
       exit 2 ;;
  esac
done
jobs=$(nproc)

# What the suite needs, installed when missing.
prepare() {
  local flags=()
  case $1 in
    lint) flags=(--lint) ;;
    windows) flags=(--windows) ;;
    package) flags=(--package) ;;
    kernel) flags=(--kernel) ;;
  esac
  if ! scripts/deps.sh "${flags[@]}"; then
    echo "./test.sh: the $1 suite cannot run." >&2
    exit 1
  fi
}

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVARENTA_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

for suite in "${suites[@]}"; do
  echo "=== $suite"
  prepare "$suite"
  case $suite in
    lint)
      JOBS=$jobs scripts/lint.sh ;;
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
    package)
      scripts/package.sh
      tests/package/package_test.sh build/package/dist build/package/linux ;;
    kernel)
      configure_and_build build/native -DVARENTA_BENCHMARKS=ON
      tests/kernel/run_kernel_suite.sh build/native "${VARENTA_KERNEL_CACHE:-build/kernel-cache}" ;;
  esac
done
