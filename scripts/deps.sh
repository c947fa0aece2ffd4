#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing.
#   scripts/deps.sh           native build and tests (and the sanitizer build)
#   scripts/deps.sh --lint    also clang-format and clang-tidy (scripts/lint.sh)
#   scripts/deps.sh --windows also the mingw-w64 cross compiler and Wine
#   scripts/deps.sh --package also the Debian packaging tools and lintian
#   scripts/deps.sh --fuzz    also clang and its libFuzzer (scripts/fuzz.sh)
#   scripts/deps.sh --kernel  also qemu, a static busybox and Debian's kernel
#                             package unpacked in build/kernel-cache (or
#                             $VARENTA_KERNEL_CACHE), for tests/kernel, and
#                             socat for its benchmark
# (the flags may be given together)
# Installing takes apt-get and root. When something is missing and cannot
# be installed, it says in one sentence what is missing and why, and exits
# with status 1.
set -euo pipefail

lint=false
windows=false
package=false
fuzz=false
kernel=false
for arg in "$@"; do
  case $arg in
    --lint) lint=true ;;
    --windows) windows=true ;;
    --package) package=true ;;
    --fuzz) fuzz=true ;;
    --kernel) kernel=true ;;
    *) echo "usage: scripts/deps.sh [--lint] [--windows] [--package] [--fuzz] [--kernel]" >&2; exit 2 ;;
  esac
done

have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_wine32() { have_cmd wine && have_cmd dpkg && dpkg -s wine32:i386 >/dev/null 2>&1; }

# What is missing, as the user knows it, and the Debian packages that bring it.
missing=()
packages=()
need() {
  missing+=("$1")
  shift
  packages+=("$@")
}

check() {
  missing=()
  packages=()
  have_cmd cmake || need cmake cmake
  have_cmd ninja || need ninja ninja-build
  have_cmd g++ || need g++ g++
  have_cmd python3 || need python3 python3
  have_cmd file || need file file
  # The service tests run a shell as another user.
  have_cmd setpriv || need setpriv util-linux
  [ -f /usr/src/googletest/CMakeLists.txt ] || need "the GoogleTest sources" googletest
  [ -f /usr/include/benchmark/benchmark.h ] || need "Google Benchmark" libbenchmark-dev
  [ -f /usr/include/nlohmann/json.hpp ] || need "nlohmann's JSON library" nlohmann-json3-dev
  [ -f /usr/share/misc/usb.ids ] || need "the USB ID list" usb.ids
  # TLS to USB/IP servers, its keys handed on to kernel TLS.
  [ -f /usr/include/gnutls/gnutls.h ] || need "GnuTLS's headers" libgnutls28-dev
  # The manual pages and their test.
  have_cmd scdoc || need scdoc scdoc
  have_cmd gzip || need gzip gzip
  have_cmd man || need man man-db
  have_cmd groff || need groff groff-base
  # Debian's USB/IP tools (usbip, usbipd) check our USB/IP code against code
  # we did not write; ip (iproute2) brings up loopback in usbipd's namespace.
  { [ -x /usr/sbin/usbip ] && [ -x /usr/sbin/usbipd ]; } || need "usbip and usbipd" usbip
  [ -x /usr/sbin/ip ] || [ -x /sbin/ip ] || need ip iproute2
  # The vhci stand-in: a FUSE file system in Debian's python3 with fusepy.
  [ -f /usr/lib/python3/dist-packages/fusepy.py ] || need fusepy python3-fusepy
  have_cmd fusermount3 || need fusermount3 fuse3
  # In the TLS tests stunnel (OpenSSL) is the servers' TLS end, certtool
  # makes their certificates and openssl computes a pin as curl's
  # documentation does.
  have_cmd stunnel4 || need stunnel4 stunnel4
  have_cmd certtool || need certtool gnutls-bin
  have_cmd openssl || need openssl openssl
  # ThreadSanitizer's runtime, for the tsan suite.
  { have_cmd dpkg && dpkg -s libtsan2 >/dev/null 2>&1; } || need "ThreadSanitizer's runtime" libtsan2
  if $lint; then
    have_cmd clang-format || have_cmd clang-format-14 || need clang-format clang-format
    have_cmd clang-tidy || have_cmd clang-tidy-14 || need clang-tidy clang-tidy
  fi
  if $package; then
    have_cmd dpkg-shlibdeps || need dpkg-shlibdeps dpkg-dev
    have_cmd lintian || need lintian lintian
    have_cmd mmdebstrap || need mmdebstrap mmdebstrap
    have_cmd pkg-config || need pkg-config pkg-config
    # pkg-config's systemd.pc names the unit directory.
    pkg-config --exists systemd 2>/dev/null || need "systemd's pkg-config file" systemd
  fi
  if $fuzz; then
    if ! have_cmd clang++; then
      need "clang and its libFuzzer" clang libclang-rt-dev
    elif [ ! -f "$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; then
      need "clang's libFuzzer" libclang-rt-dev
    fi
  fi
  if $kernel; then
    have_cmd qemu-system-x86_64 || need qemu-system-x86_64 qemu-system-x86
    # The VM's initramfs is this busybox and a few of the kernel's modules.
    [ -x /bin/busybox ] && file -L /bin/busybox | grep -q 'statically linked' ||
      need "a static busybox" busybox-static
    have_cmd depmod || need depmod kmod
    have_cmd gzip || need gzip gzip
    # The VM benchmark's plain user-space hop, beside stunnel's TLS one.
    have_cmd socat || need socat socat
  fi
  if $windows; then
    have_cmd i686-w64-mingw32-g++ || need "the mingw-w64 i686 compiler" g++-mingw-w64-i686
    have_wine32 || need "32-bit Wine" wine wine32:i386
  fi
}

# "a", "a and b", "a, b and c"
join_words() {
  local n=$#
  if [ "$n" -le 1 ]; then echo "${1:-}"; return; fi
  local words=("$@")
  local text=""
  for ((i = 0; i < n - 1; i++)); do
    text+="${words[i]}"
    [ "$i" -lt $((n - 2)) ] && text+=", "
  done
  echo "$text and ${words[n - 1]}"
}

give_up() {
  echo "Missing $(join_words "${missing[@]}") (Debian packages: ${packages[*]}), $1." >&2
  exit 1
}

# Debian's kernel (the package linux-image-amd64 points at), unpacked with
# its module index, for the VM of tests/kernel: vmlinuz in root/boot and
# the modules in root/lib/modules/VERSION.
fetch_kernel() {
  local cache=${VARENTA_KERNEL_CACHE:-$(cd "$(dirname "$0")/.." && pwd)/build/kernel-cache}
  local package
  package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  if [ -z "$package" ]; then
    [ "$(id -u)" -eq 0 ] && apt-get update -q >/dev/null
    package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  fi
  if [ -z "$package" ]; then
    echo "Missing Debian's kernel package: apt-cache does not know linux-image-amd64." >&2
    exit 1
  fi
  local version=${package#linux-image-}
  if [ -f "$cache/root/boot/vmlinuz-$version" ] && [ -f "$cache/root/lib/modules/$version/modules.dep" ]; then
    return 0
  fi
  echo "Fetching $package into $cache"
  rm -rf "$cache"
  mkdir -p "$cache"
  if ! (cd "$cache" && apt-get download -q "$package" >/dev/null 2>&1); then
    echo "Missing Debian's kernel: apt-get download $package failed." >&2
    exit 1
  fi
  dpkg-deb -x "$cache"/"$package"_*.deb "$cache/root" &&
    depmod -b "$cache/root" "$version" || { echo "Missing Debian's kernel: $package did not unpack." >&2; exit 1; }
  rm -f "$cache"/*.deb
}

check
if [ ${#missing[@]} -eq 0 ]; then
  $kernel && fetch_kernel
  exit 0
fi

have_cmd apt-get || give_up "and there is no apt-get to install them; install them by hand"
[ "$(id -u)" -eq 0 ] || give_up "and installing them with apt-get needs root; run scripts/deps.sh as root"

echo "Installing: ${packages[*]}"
export DEBIAN_FRONTEND=noninteractive
if $windows && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -q || give_up "and apt-get update failed"
# Another install holding the package lock is waited for, not failed on.
apt-get install -y -q -o DPkg::Lock::Timeout=600 "${packages[@]}" ||
  give_up "and apt-get could not install them"

check
[ ${#missing[@]} -eq 0 ] || give_up "even after apt-get installed their packages"
$kernel && fetch_kernel
exit 0
