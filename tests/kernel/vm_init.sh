#!/bin/sh
# PID 1 in the VM, on the host's root: the file systems the cases need, the
# kernel's modules, then the suite; its log and status go back to the host
# through the results share, and the VM ends.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
arg() { for w in $(cat /proc/cmdline); do case $w in "$1="*) echo "${w#*=}";; esac; done; }
repo=$(arg varenta.repo)
build=$(arg varenta.build)
modules=$(arg varenta.modules)
results=$(arg varenta.results)
# A fresh /tmp, unless the checkout or its build lives there: a tmpfs would
# hide them, and the root's overlay already keeps the VM's writes off the host.
case "$repo:$build:$modules" in
  /tmp/*|*:/tmp/*) ;;
  *) mount -t tmpfs tmpfs /tmp ;;
esac
mount -t tmpfs tmpfs /run
mkdir -p /lib/modules /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount --bind "$modules/.." /lib/modules
mkdir -p "$results"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results "$results"
ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null
hostname varenta-vm
set -- $(cat "$results/args")
/usr/bin/python3 "$(cat "$results/driver")" --repo "$repo" --build "$build" "$@" \
  > "$results/suite.log" 2>&1
echo $? > "$results/status"
sync
echo b > /proc/sysrq-trigger
