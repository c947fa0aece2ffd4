#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing.
#   scripts/deps.sh           native build and tests
#   scripts/deps.sh --windows also the mingw-w64 cross compiler and Wine
#   scripts/deps.sh --package also the Debian packaging tools and lintian
#   scripts/deps.sh --fuzz    also clang and its libFuzzer (scripts/fuzz.sh)
# (the flags may be given together)
set -euo pipefail

have_cmd() { command -v "$1" >/dev/null 2>&1; }
missing=()
have_cmd cmake || missing+=(cmake)
have_cmd ninja || missing+=(ninja-build)
have_cmd g++ || missing+=(g++)
have_cmd python3 || missing+=(python3)
have_cmd file || missing+=(file)
have_cmd setpriv || missing+=(util-linux)  # the service tests run a shell as another user
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
[ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
[ -f /usr/share/misc/usb.ids ] || missing+=(usb.ids)
# The manual pages and their test.
have_cmd scdoc || missing+=(scdoc)
have_cmd gzip || missing+=(gzip)
have_cmd man || missing+=(man-db)
have_cmd groff || missing+=(groff-base)
# ThreadSanitizer's runtime, for the tsan suite.
dpkg -s libtsan2 >/dev/null 2>&1 || missing+=(libtsan2)
# Debian's USB/IP tools (usbip, usbipd) check our USB/IP code against code
# we did not write; ip (iproute2) brings up loopback in usbipd's namespace.
[ -x /usr/sbin/usbip ] && [ -x /usr/sbin/usbipd ] || missing+=(usbip)
[ -x /usr/sbin/ip ] || [ -x /sbin/ip ] || missing+=(iproute2)
# The vhci stand-in: a FUSE file system in Debian's python3 with fusepy.
[ -x /usr/bin/python3 ] || missing+=(python3)
[ -f /usr/lib/python3/dist-packages/fusepy.py ] || missing+=(python3-fusepy)
have_cmd fusermount3 || missing+=(fuse3)

flags=" $* "
if [[ $flags == *" --package "* ]]; then
  have_cmd dpkg-shlibdeps || missing+=(dpkg-dev)
  have_cmd lintian || missing+=(lintian)
  have_cmd mmdebstrap || missing+=(mmdebstrap)
  have_cmd pkg-config || missing+=(pkg-config)
  # pkg-config's systemd.pc names the unit directory.
  pkg-config --exists systemd 2>/dev/null || missing+=(systemd)
fi

if [[ $flags == *" --fuzz "* ]]; then
  if ! have_cmd clang++; then
    missing+=(clang libclang-rt-dev)
  elif [ ! -f "$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; then
    missing+=(libclang-rt-dev)
  fi
fi

if [[ $flags == *" --windows "* ]]; then
  have_cmd i686-w64-mingw32-g++ || missing+=(g++-mingw-w64-i686)
  if ! have_cmd wine || ! dpkg -s wine32:i386 >/dev/null 2>&1; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      dpkg --add-architecture i386
    fi
    missing+=(wine wine32:i386)
  fi
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi
