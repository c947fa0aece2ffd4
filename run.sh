#!/usr/bin/env bash
# Builds varentash and varentad, starts the service with temporary
# directories of its own (no root or systemd needed; your own group may
# change its configuration), seeds a small demo configuration through the
# shell, then runs the shell against it:
#   ./run.sh            the -list action
#   ./run.sh -info      any other command line
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake -S . -B build/native -G Ninja >/dev/null
cmake --build build/native --target varentash varentad >/dev/null

work=$(mktemp -d)
service=
cleanup() {
  if [ -n "$service" ]; then
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export VARENTA_PIPE_DIR=$work/pipe VARENTA_REGISTRY_DIR=$work/registry
build/native/varentad --state-dir "$work/state" --sysfs tests/sysfs/demo \
  --group "$(id -gn)" 2>"$work/varentad.log" &
service=$!

# Ready when the shell gets its version, readiness and snapshot.
ready=
for _ in $(seq 100); do
  if ! kill -0 "$service" 2>/dev/null; then break; fi
  if build/native/varentash -version >/dev/null 2>&1; then ready=1; break; fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "run.sh: varentad did not become ready; its log:" >&2
  cat "$work/varentad.log" >&2
  exit 1
fi

# The demo configuration, made by real requests: two USB servers; the
# local devices come from the demo sysfs tree, the second of them on the
# exclusion list.
for request in "-addserver 192.168.0.10:32032" "-addserver usbhub.lab:32032" "-addexclude 2"; do
  # shellcheck disable=SC2086
  if ! build/native/varentash $request >/dev/null; then
    echo "run.sh: seeding the demo configuration failed at: varentash $request" >&2
    exit 1
  fi
done

[ $# -gt 0 ] || set -- -list
status=0
build/native/varentash "$@" || status=$?
exit $status
