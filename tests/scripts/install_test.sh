#!/usr/bin/env bash
# `cmake --install` into a scratch DESTDIR: it builds what it installs (a
# manual page removed from the build tree comes back), the unit runs the
# varentad of this prefix and reads the configuration of this prefix, and
# the unit is hardened (systemd-analyze security, where systemd has it).
#   tests/scripts/install_test.sh BUILD_DIR SBINDIR SYSCONFDIR
set -uo pipefail
build=$1 sbindir=$2 sysconfdir=$3
failed=0
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failed=1; }
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

rm -f "$build/man/varentad.8.gz"
if DESTDIR=$dest cmake --install "$build" >"$dest.log" 2>&1; then
  ok "cmake --install succeeds with a page missing from the build tree"
else
  fail "cmake --install failed:"
  sed 's/^/     /' "$dest.log"
fi
rm -f "$dest.log"
for file in "$sbindir/varentad" "$sbindir/../share/man/man8/varentad.8.gz" \
    "$sysconfdir/varenta/varentad.conf"; do
  [ -e "$dest$file" ] && ok "installed: $file" || fail "not installed: $file"
done
unit=$(find "$dest" -name varentasvc.service -type f | head -n 1)
[ -n "$unit" ] && ok "the unit is installed at ${unit#"$dest"}" || { fail "no unit installed"; exit 1; }
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = "$sbindir/varentad --group varenta" ] && ok "ExecStart=$exec_start" ||
  fail "ExecStart=$exec_start, not $sbindir/varentad"
config=$(sed -n 's/^Environment=VARENTA_CONFIG_DIR=//p' "$unit")
[ "$config" = "$sysconfdir/varenta" ] && ok "the unit reads $config" || fail "the unit reads '$config'"
reload=$(sed -n 's/^ExecReload=//p' "$unit" | tr '\n' '|')
[ "$reload" = "$sbindir/varentad --check-config|/bin/kill -HUP \$MAINPID|" ] && ok "ExecReload= checks, then signals" ||
  fail "ExecReload= is $reload"
grep -qx 'RestartPreventExitStatus=2' "$unit" && ok "exit status 2 is not restarted" ||
  fail "no RestartPreventExitStatus=2"
# The example manages nothing: every line a comment or blank.
if grep -qvE '^(#.*)?$' "$dest$sysconfdir/varenta/varentad.conf"; then
  fail "the example configuration sets something"
else
  ok "the example configuration is all comments"
fi
if systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
  score=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  if [ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
    ok "systemd-analyze security: $score (at most 2.0)"
  else
    fail "systemd-analyze security: '$score' (at most 2.0 wanted)"
  fi
else
  echo "skip systemd-analyze security: this systemd has no --offline"
fi
exit $failed
