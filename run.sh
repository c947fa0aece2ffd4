#!/usr/bin/env bash
# Builds varentash, varentad and the USB/IP test server, starts a demo USB
# server on loopback and the service with temporary directories of its own
# (no root or systemd needed; your own group may change its configuration),
# seeds a small demo configuration through the shell, then runs the shell
# against it:
#   ./run.sh            the -list action
#   ./run.sh -info      any other command line
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake -S . -B build/native -G Ninja >/dev/null
cmake --build build/native --target varentash varentad usbip-test-server >/dev/null

work=$(mktemp -d)
service=
usbserver=
stop() {
  if [ -n "$1" ]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop "$service"
  stop "$usbserver"
  rm -rf "$work"
}
trap cleanup EXIT

# A USB/IP server on loopback that exports the demo devices of
# tests/usbip_server/demo.devices, on a free port.
build/native/tests/usbip_server/usbip-test-server --port 0 --ready "$work/usbip.port" \
  --devices tests/usbip_server/demo.devices >/dev/null 2>"$work/usbip-test-server.log" &
usbserver=$!
for _ in $(seq 100); do
  [ -s "$work/usbip.port" ] && break
  kill -0 "$usbserver" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$work/usbip.port" ]; then
  echo "run.sh: the USB/IP test server did not start; its log:" >&2
  cat "$work/usbip-test-server.log" >&2
  exit 1
fi
usbip_address=127.0.0.1:$(cat "$work/usbip.port")
export VARENTA_PIPE_DIR=$work/pipe VARENTA_REGISTRY_DIR=$work/registry
export VARENTA_CONFIG_DIR=$work/conf
build/native/varentad --state-dir "$work/state" --sysfs tests/sysfs/demo \
  --group "$(id -gn)" --poll 1 2>"$work/varentad.log" &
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

# The demo configuration, made by real requests: the demo USB server and one
# that does not answer (localhost resolves without DNS, and nothing listens
# on port 1, so each poll of it fails at once); the local devices come from the demo sysfs tree, the
# second of them on the exclusion list.
for request in "-addserver $usbip_address" "-addserver localhost:1" "-addexclude 2"; do
  # shellcheck disable=SC2086
  if ! build/native/varentash $request >/dev/null; then
    echo "run.sh: seeding the demo configuration failed at: varentash $request" >&2
    exit 1
  fi
done

# The service lists the demo server's devices after its first poll.
for _ in $(seq 50); do
  build/native/varentash -list 2>/dev/null | grep -q "Port: 1-1.2" && break
  sleep 0.1
done

[ $# -gt 0 ] || set -- -list
status=0
build/native/varentash "$@" || status=$?
exit $status
