#!/usr/bin/env bash
# Builds what users install, from this tree, into build/package/dist:
#   varenta-client_<version>_<arch>.deb   the Debian package (shell, service,
#                                         unit, group, manual pages, completion)
#   varenta-client-<version>-win32.zip    varentash.exe and README.txt
#   scripts/package.sh [--no-windows]     the zip is left out with --no-windows
set -euo pipefail
cd "$(dirname "$0")/.."
windows=1
[ "${1:-}" = "--no-windows" ] && windows=0
if [ $windows = 1 ]; then scripts/deps.sh --package --windows; else scripts/deps.sh --package; fi

root=$PWD/build/package
dist=$root/dist
rm -rf "$dist"
mkdir -p "$dist"
jobs=$(nproc)
# Dates in the manual pages and the archives are the last commit's, so the
# same tree gives the same package.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVARENTA_TESTS=OFF -DVARENTA_DIST_DIR="$dist" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && cpack)
}

# Debian's compiler and linker flags (hardening included), as its own
# packages are built; the build type adds none of its own.
(
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
  export CXXFLAGS LDFLAGS
  # The unit names /usr/sbin/varentad and /etc/varenta, as the package installs them.
  build "$root/linux" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr
)
if [ $windows = 1 ]; then
  build "$root/windows" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake"
fi
echo "Built in $dist:"
ls -1 "$dist"
