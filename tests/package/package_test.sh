#!/usr/bin/env bash
# The Debian package and the Windows zip as scripts/package.sh leaves them:
# lintian finds no error, the package holds every file it should and nothing
# else, the zip holds the Windows program and its text, and installed with
# apt into a throwaway Debian root (mmdebstrap) the programs work there.
#   tests/package/package_test.sh DIST LINUX_BUILD
# DIST holds the two files; LINUX_BUILD is the tree the package came from.
set -euo pipefail
dist=$1 linux_build=$2
here=$(cd "$(dirname "$0")" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux_build/CMakeCache.txt")
failed=0
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failed=1; }

debs=("$dist"/varenta-client_"$version"_*.deb)
zips=("$dist"/varenta-client-"$version"-win32.zip)
[ -f "${debs[0]}" ] || { echo "FAIL no package in $dist"; exit 1; }
deb=${debs[0]}

# lintian: errors fail; warnings and notes are shown.
said=$(lintian -EvIL +pedantic "$deb" 2>&1 | grep -E '^[EWIPX]: ' || true)
if grep -q '^E: ' <<<"$said"; then fail "lintian reports errors"; else ok "lintian reports no error"; fi
[ -z "$said" ] || sed 's/^/     lintian: /' <<<"$said"

# The files: every one expected, nothing else.
expected=(
  /usr/bin/varentash
  /usr/sbin/varentad
  /lib/systemd/system/varentasvc.service
  /etc/varenta/varentad.conf
  /usr/lib/modules-load.d/varenta.conf
  /usr/lib/sysusers.d/varenta-client.conf
  /usr/lib/tmpfiles.d/varenta-client.conf
  /usr/share/man/man1/varentash.1.gz
  /usr/share/man/man8/varentad.8.gz
  /usr/share/bash-completion/completions/varentash
  /usr/share/doc/varenta-client/copyright
  /usr/share/doc/varenta-client/changelog.gz
  /usr/share/doc/varenta-client/examples/stunnel-usbip.conf
)
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$files" = "$want" ]; then
  ok "the package holds its ${#expected[@]} files and nothing else"
else
  fail "the package's files differ (< missing, > not expected):"
  diff <(echo "$want") <(echo "$files") | grep '^[<>]' | sed 's/^/     /' || true
fi
depends=$(dpkg-deb -f "$deb" Depends)
if grep -q 'libc6 (>=' <<<"$depends" && grep -q 'libstdc++6 (>=' <<<"$depends"; then
  ok "the library dependencies are computed: $depends"
else
  fail "the dependencies lack the computed libraries: $depends"
fi

# The zip.
if [ -f "${zips[0]}" ]; then
  top=varenta-client-$version-win32
  listed=$(unzip -Z1 "${zips[0]}" | sort)
  if [ "$listed" = "$(printf '%s\n' "$top/README.txt" "$top/varentash.exe")" ]; then
    ok "the zip holds varentash.exe and README.txt"
  else
    fail "the zip holds: $listed"
  fi
  kind=$(unzip -p "${zips[0]}" "$top/varentash.exe" | file -b -)
  case $kind in
    "PE32 executable (console) Intel 80386"*) ok "varentash.exe is a 32-bit console program" ;;
    *) fail "varentash.exe is: $kind" ;;
  esac
else
  fail "no Windows zip in $dist"
fi

# Booting the installed package under systemd (systemd-nspawn --boot) would
# check the unit as systemd runs it: reload, restart policy, priorities in
# the journal. Where that cannot run, say why; the native suite covers those
# with the real binary (service_e2e: admin, priorities, startup) and the
# roots below check the unit offline.
why_no_boot=
if ! command -v systemd-nspawn >/dev/null; then
  why_no_boot="systemd-nspawn is not installed (package systemd-container)"
elif [ "$(cat /proc/1/comm 2>/dev/null)" != systemd ]; then
  why_no_boot="PID 1 here is $(cat /proc/1/comm 2>/dev/null), not systemd: no machine to register a booted container with"
fi
if [ -n "$why_no_boot" ]; then
  echo "skip booting the package under systemd: $why_no_boot"
fi

# Installed with apt into minimal Debian roots, both at once. In the first
# systemd is installed (not running), as on a machine being set up: the
# group comes from sysusers and the directories from tmpfiles. The second
# has no systemd, as in a container: apt brings adduser for the group and
# the maintainer scripts make the directories themselves. man-db renders
# the pages in both.
stage=/tmp/package-test
copy=("$deb" "$here/in_root.sh")
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
in_root() {
  local name=$1 include=$2 started
  started=$(date +%s)
  if mmdebstrap --quiet --variant=minbase --include="$include" --format=null \
      --customize-hook="mkdir -p \"\$1$stage\"" \
      --customize-hook="copy-in ${copy[*]} $stage" \
      --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $stage/$(basename "$deb") >/dev/null" \
      --customize-hook="chroot \"\$1\" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 sh $stage/in_root.sh 'Varenta v.$version'" \
      "$suite" /dev/null >"$logs/$name" 2>&1; then
    echo "ok   installed, used, removed and purged in a $suite root $name ($(($(date +%s) - started)) s)" >>"$logs/$name"
  else
    echo "FAIL in the $suite root $name (see above)" >>"$logs/$name"
  fi
}
in_root "with systemd" systemd,man-db &
with=$!
in_root "without systemd" man-db &
without=$!
wait "$with" "$without"
for name in "with systemd" "without systemd"; do
  echo "--- $suite root $name"
  grep -v '^debconf: delaying' "$logs/$name"
  grep -q '^FAIL' "$logs/$name" && failed=1
done
exit $failed
