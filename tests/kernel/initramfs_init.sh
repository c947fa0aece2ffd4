#!/bin/sh
# The VM's first process: loads the modules that reach the 9p root, mounts
# the host's / read-only with a tmpfs overlay for writes, and hands over
# to vm_init.sh of the same tree.
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules/order); do insmod /modules/$m || echo "initramfs: insmod $m failed"; done
arg() { for w in $(cat /proc/cmdline); do case $w in "$1="*) echo "${w#*=}";; esac; done; }
repo=$(arg varenta.repo)
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro hostroot /lower ||
  { echo "initramfs: cannot mount the host's root"; echo b > /proc/sysrq-trigger; }
mount -t tmpfs -o size=512m tmpfs /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /newroot ||
  { echo "initramfs: cannot mount the overlay"; echo b > /proc/sysrq-trigger; }
mount --move /dev /newroot/dev
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
exec switch_root /newroot /bin/sh "$repo/tests/kernel/vm_init.sh"
