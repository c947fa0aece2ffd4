#!/usr/bin/env bash
# Boots Debian's kernel under qemu with this machine's / as the VM's root
# (read-only over 9p, writes to a tmpfs overlay) and runs vm_suite.py in it
# against the real vhci_hcd, usbip-host and usbipd, with the shell and the
# service of the build directory. One boot for the whole suite.
#
#   tests/kernel/run_kernel_suite.sh BUILD_DIR KERNEL_CACHE [--driver FILE] [-- ARGS...]
#
# --driver runs another script in the VM in place of vm_suite.py (the
# benchmark does), with the same arguments: --repo DIR --build DIR ARGS.
#
# KERNEL_CACHE is what scripts/deps.sh --kernel left: the kernel package
# unpacked in KERNEL_CACHE/root (boot/vmlinuz-VER, lib/modules/VER with its
# depmod files). Exits non-zero on any failed case, and when the VM cannot
# be started or does not report back (saying why): never passes by skipping.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR KERNEL_CACHE [-- SUITE_ARGS...]" >&2; exit 2; }
build=$(cd "$1" && pwd)
cache=$(cd "$2" && pwd)
shift 2
driver=$here/vm_suite.py
if [ "${1:-}" = "--driver" ]; then
  driver=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
  shift 2
fi
[ "${1:-}" = "--" ] && shift
suite_args=("$@")

fail() { echo "kernel suite: $*" >&2; exit 1; }

vmlinuz=$(ls "$cache"/root/boot/vmlinuz-* 2>/dev/null | head -n 1)
[ -n "$vmlinuz" ] || fail "no kernel in $cache/root/boot (run scripts/deps.sh --kernel)"
version=${vmlinuz##*/vmlinuz-}
modules=$cache/root/lib/modules/$version
[ -f "$modules/modules.dep" ] || fail "no modules.dep in $modules (run scripts/deps.sh --kernel)"
command -v qemu-system-x86_64 >/dev/null || fail "qemu-system-x86_64 is not installed (scripts/deps.sh --kernel)"
busybox=/bin/busybox
[ -x "$busybox" ] && file -L "$busybox" | grep -q 'statically linked' ||
  fail "no static busybox at $busybox (Debian's busybox-static)"
for tool in varentash varentad; do
  [ -x "$build/$tool" ] || fail "$build/$tool is not built"
done
# The VM's memory comes out of this machine's.
avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
[ "$avail_kb" -ge $((2300 * 1024)) ] ||
  fail "the VM needs 2 GB of memory and only $((avail_kb / 1024)) MB are available"

work=$(mktemp -d /tmp/varenta-kernel.XXXXXX)
trap 'rm -rf "$work"' EXIT
results=$work/results
mkdir -p "$results" "$work/initramfs"

# The initramfs: busybox and the modules that reach the 9p root.
(
  cd "$work/initramfs"
  mkdir -p bin lower newroot rw proc sys dev modules
  cp "$busybox" bin/busybox
  for applet in sh mount mkdir insmod switch_root echo cat sleep; do ln -s busybox "bin/$applet"; done
  order=()
  want() {  # the module's dependencies first (modules.dep lists them last first)
    local name=$1 line deps dep
    line=$(grep -E "(^|/)$name\.ko(\.[a-z]+)?:" "$modules/modules.dep" | head -n 1) ||
      fail "module $name is not in $modules/modules.dep"
    deps=${line#*:}
    for dep in $(echo $deps | tr ' ' '\n' | tac); do add "$dep"; done
    add "${line%%:*}"
  }
  add() {
    local m
    for m in "${order[@]}"; do [ "$m" = "$1" ] && return; done
    order+=("$1")
  }
  for name in virtio_pci 9pnet_virtio 9p overlay; do want "$name"; done
  : > modules/order
  for m in "${order[@]}"; do
    cp "$modules/$m" modules/
    echo "${m##*/}" >> modules/order
  done
  cp "$here/initramfs_init.sh" init
  chmod 755 init
  find . | "$busybox" cpio -o -H newc 2>/dev/null | gzip -1 > "$work/initramfs.gz"
)

# PVM (and no KVM) boots only kernels built for it: Debian's runs under TCG.
accel=tcg
cpu=max
if [ -c /dev/kvm ] && [ ! -d /sys/module/kvm_pvm ] &&
   { [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; }; then
  accel=kvm
  cpu=host
fi

cmdline="console=ttyS0 quiet loglevel=3 panic=-1 varenta.repo=$repo varenta.build=$build"
cmdline+=" varenta.modules=$modules varenta.results=$results"
printf '%s\n' "${suite_args[@]}" > "$results/args"
echo "$driver" > "$results/driver"

echo "kernel suite: booting Debian's $version ($accel) for the cases"
start=$(date +%s)
set +e
timeout 900 qemu-system-x86_64 -accel "$accel" -cpu "$cpu" -m 2048 -smp 2 \
  -nographic -no-reboot -nic none \
  -kernel "$vmlinuz" -initrd "$work/initramfs.gz" -append "$cmdline" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap,id=hostroot \
  -virtfs local,path="$results",mount_tag=results,security_model=none,id=results \
  > "$work/console.log" 2>&1 < /dev/null
qemu_status=$?
set -e
elapsed=$(( $(date +%s) - start ))

[ -f "$results/suite.log" ] && cat "$results/suite.log"

if [ ! -f "$results/status" ]; then
  echo "kernel suite: the VM did not report back (qemu exit $qemu_status after ${elapsed}s); its console:" >&2
  tail -n 60 "$work/console.log" >&2
  exit 1
fi
status=$(cat "$results/status")
echo "kernel suite: VM ran ${elapsed}s, suite status $status"
[ "$status" = 0 ] || { echo "kernel suite: console tail:" >&2; tail -n 30 "$work/console.log" >&2; }
exit "$status"
