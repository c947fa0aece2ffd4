#!/bin/sh
# Runs inside the throwaway root after the package was installed there with
# apt: what a user gets. Prints one "ok"/"FAIL" line a check; ends non-zero
# when a check failed. $1 is the version line the shell must print.
set -u
version_line=$1
failed=0
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failed=1; }
check() { title=$1; shift; if "$@"; then ok "$title"; else fail "$title"; fi; }

check "varentash is on PATH at /usr/bin" [ "$(command -v varentash)" = /usr/bin/varentash ]
how=adduser
command -v systemd-sysusers >/dev/null && how=systemd-sysusers
check "the group varenta exists (made by $how)" sh -c "getent group varenta >/dev/null"
check "the state directory exists" [ -d /var/lib/varenta/registry ]

work=$(mktemp -d)
check "varentad is at /usr/sbin" [ -x /usr/sbin/varentad ]
check "the unit is installed" [ -f /lib/systemd/system/varentasvc.service ]
check "the unit is enabled for the next boot" \
	[ -L /etc/systemd/system/multi-user.target.wants/varentasvc.service ]
# The administrator's side, without booting systemd (see package_test.sh):
# the unit's hardening scored offline, the shipped configuration checked,
# SIGHUP reloading, the second instance refused before it touches anything.
if command -v systemd-analyze >/dev/null; then
	score=$(systemd-analyze security --offline=yes /lib/systemd/system/varentasvc.service 2>/dev/null |
		sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
	check "systemd-analyze security scores the unit $score (at most 2.0)" \
		awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }'
fi
check "the shipped /etc/varenta/varentad.conf passes --check-config" varentad --check-config
check "varentad --version prints \"varentad 6.8\"" [ "$(varentad --version)" = "varentad 6.8" ]
# Started by hand, as an administrator would where systemd does not run.
varentad 2>"$work/service.log" &
service=$!
i=0
while [ ! -S /run/varenta/7C5E2A19-6F4D-4e83-B0E6-3D9A51F2C807 ] && [ $i -lt 200 ]; do
	sleep 0.05
	i=$((i + 1))
done

check "varentash -version from PATH prints \"$version_line\"" \
	[ "$(varentash -version)" = "$version_line" ]
listing=$(varentash -list)
status=$?
check "varentash -list is answered by the service" \
	[ $status -eq 0 -a -n "$(echo "$listing" | grep 'OPERATION SUCCESSFUL')" ]
check "root adds a server" sh -c 'varentash -addserver 127.0.0.1:3240 >/dev/null'
check "the listing shows it" sh -c 'varentash -list | grep -q "USB server at 127.0.0.1:3240"'
# The group is what lets a user change the configuration.
useradd --create-home tester
su tester -c "varentash -addserver 127.0.0.2:3240" >"$work/refused.txt" 2>&1
status=$?
check "a user outside the group is refused (status 5)" \
	[ $status -eq 5 -a -n "$(grep 'disabled by administrator' "$work/refused.txt")" ]
usermod --append --groups varenta tester
check "a member of the group may add a server" \
	su tester -c 'varentash -addserver 127.0.0.2:3240 >/dev/null'
check "a user outside the group may list" su nobody -s /bin/sh -c 'varentash -list >/dev/null'
# The installed completion asks the running service for the servers.
offered=$(bash -c '. /usr/share/bash-completion/completions/varentash
	COMP_WORDS=(varentash -remserver ""); COMP_CWORD=2; _varentash
	printf " %s " "${COMPREPLY[@]}"')
# The machine's own USB devices may be offered too, by their numbers.
check "the completion offers the service's servers:$offered" sh -c "
	for word in 1 2 127.0.0.1:3240 127.0.0.2:3240; do
		case '$offered' in *\" \$word \"*) ;; *) exit 1 ;; esac
	done"
# SIGHUP reloads: the service goes on and applies a managed server.
mkdir -p /etc/varenta/varentad.conf.d
printf '[server "127.0.0.3:3240"]\n' >/etc/varenta/varentad.conf.d/50-test.conf
kill -HUP "$service"
i=0
while ! grep -q "configuration reloaded" "$work/service.log" && [ $i -lt 100 ]; do
	sleep 0.05
	i=$((i + 1))
done
check "SIGHUP reloads and the service goes on" kill -0 "$service"
check "the managed server is listed after the reload" sh -c 'varentash -list | grep -q "USB server at 127.0.0.3:3240"'
rm /etc/varenta/varentad.conf.d/50-test.conf
varentad 2>"$work/second.log"
status=$?
check "a second instance is refused (status 1) before it loads anything" \
	[ $status -eq 1 -a -n "$(grep 'another instance serves' "$work/second.log")" -a \
	  -z "$(grep 'configuration loaded' "$work/second.log")" ]
kill -TERM "$service" 2>/dev/null
wait "$service"
check "varentad stops cleanly on SIGTERM (status 0)" [ $? -eq 0 ]
[ $failed = 0 ] || { echo "--- the service's log"; cat "$work/service.log"; }

for page in /usr/share/man/man1/varentash.1.gz /usr/share/man/man8/varentad.8.gz; do
	said=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
	check "man -l renders ${page##*/} without warnings" [ -z "$said" ]
	[ -z "$said" ] || echo "$said"
done
check "the completion is loaded for varentash" \
	bash -c '. /usr/share/bash-completion/completions/varentash && complete -p varentash >/dev/null'

# Removing keeps the configuration the service saved; purging removes it.
saved=$(ls /var/lib/varenta | grep -vx registry)
check "the service saved its configuration in /var/lib/varenta" [ -n "$saved" ]
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q varenta-client >/dev/null
check "removed: the programs are gone" [ ! -e /usr/bin/varentash -a ! -e /usr/sbin/varentad ]
check "removed: the configuration is kept" [ "$(ls /var/lib/varenta | grep -vx registry)" = "$saved" ]
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q varenta-client >/dev/null
check "purged: the configuration is gone" [ ! -e /var/lib/varenta ]
rm -rf "$work"
exit $failed
