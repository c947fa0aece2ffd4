#!/bin/sh
# Runs inside the throwaway root after the package was installed there with
# apt: what a user gets. Prints one "ok"/"FAIL" line a check; ends non-zero
# when a check failed. $1 is the version line the shell must print; with
# $2 and $3 (paths inside the root) the test peer plays the service with
# that scenario, else the installed varentad is started by hand.
set -u
version_line=$1
peer=${2:-}
scenario=${3:-}
failed=0
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failed=1; }
check() { title=$1; shift; if "$@"; then ok "$title"; else fail "$title"; fi; }

check "varentash is on PATH at /usr/bin" [ "$(command -v varentash)" = /usr/bin/varentash ]
check "the group varenta exists" sh -c "getent group varenta >/dev/null"
check "the state directory exists" [ -d /var/lib/varenta/registry ]

work=$(mktemp -d)
if [ -n "$peer" ]; then
	export VARENTA_PIPE_DIR=$work/pipe
	"$peer" --scenario "$scenario" --log "$work/requests.log" \
		--ready "$work/ready" 2>"$work/service.log" &
	service=$!
	i=0
	while [ ! -e "$work/ready" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
else
	check "varentad is at /usr/sbin" [ -x /usr/sbin/varentad ]
	check "the unit is installed" [ -f /lib/systemd/system/varentasvc.service ]
	check "the unit is enabled for the next boot" \
		[ -L /etc/systemd/system/multi-user.target.wants/varentasvc.service ]
	# Started by hand, as an administrator would without systemd running.
	[ -d /run/varenta ] || mkdir -p /run/varenta
	varentad 2>"$work/service.log" &
	service=$!
	i=0
	while [ ! -S /run/varenta/7C5E2A19-6F4D-4e83-B0E6-3D9A51F2C807 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
fi

check "varentash -version from PATH prints \"$version_line\"" \
	[ "$(varentash -version)" = "$version_line" ]
listing=$(varentash -list)
status=$?
check "varentash -list is answered by the service" \
	[ $status -eq 0 -a -n "$(echo "$listing" | grep 'OPERATION SUCCESSFUL')" ]
if [ -z "$peer" ]; then
	check "root adds a server" varentash -addserver 127.0.0.1:3240
	check "the listing shows it" sh -c 'varentash -list | grep -q "USB server at 127.0.0.1:3240"'
fi
kill "$service" 2>/dev/null
wait "$service" 2>/dev/null
[ $failed = 0 ] || { echo "--- the service's log"; cat "$work/service.log"; }

for page in /usr/share/man/man1/varentash.1.gz /usr/share/man/man8/varentad.8.gz; do
	[ -n "$peer" ] && [ "${page##*/}" = varentad.8.gz ] && continue
	said=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
	check "man -l renders ${page##*/} without warnings" [ -z "$said" ]
	[ -z "$said" ] || echo "$said"
done
check "the completion is loaded for varentash" \
	bash -c '. /usr/share/bash-completion/completions/varentash && complete -p varentash >/dev/null'

# Removing keeps the configuration; purging removes it.
touch /var/lib/varenta/kept
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q varenta-client >/dev/null
check "removed: the shell is gone" [ ! -e /usr/bin/varentash ]
check "removed: the configuration is kept" [ -e /var/lib/varenta/kept ]
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q varenta-client >/dev/null
check "purged: the configuration is gone" [ ! -e /var/lib/varenta ]
rm -rf "$work"
exit $failed
