#!/usr/bin/env bash
# Connect-to-disk and drop-to-re-attach timings against Debian's kernel in
# a VM (bench/kernel_vm_bench.py; the VM as for ./test.sh kernel).
#   bench/kernel_vm_bench.sh [BUILD_DIR] [-- --pairs N --runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}
[ $# -gt 0 ] && shift
scripts/deps.sh --kernel
exec tests/kernel/run_kernel_suite.sh "$build" "${VARENTA_KERNEL_CACHE:-build/kernel-cache}" \
  --driver bench/kernel_vm_bench.py "$@"
