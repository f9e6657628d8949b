#!/usr/bin/env bash
# Runs a command against a fake BlueZ: starts a private system bus and
# desksim-bluez on it, runs the command with DBUS_SYSTEM_BUS_ADDRESS pointing
# there, and stops both on exit. Also handy by hand:
#   tests/support/with-fake-bluez.sh --fake build/default/tools/desksim/desksim-bluez \
#       --desk C0:FF:EE:00:00:01,known -- bash
# Usage: with-fake-bluez.sh (--fake PATH | --bus-only) [desksim-bluez options...] -- command [args...]
set -euo pipefail

fake="" bus_only=0 fake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --fake) fake=$2; shift 2 ;;
    --bus-only) bus_only=1; shift ;;
    --) shift; break ;;
    *) fake_args+=("$1"); shift ;;
  esac
done
if [ $# -eq 0 ] || { [ -z "$fake" ] && [ $bus_only -eq 0 ]; }; then
  echo "usage: $0 (--fake PATH | --bus-only) [desksim-bluez options...] -- command [args...]" >&2
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bluez.XXXXXX")
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to 10 s for a condition while the given process lives.
await() {
  local pid=$1; shift
  for _ in $(seq 200); do
    if "$@"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}

. "$(dirname "$0")/system-bus.sh"
bus_started=0
start_system_bus "$dir" && bus_started=1
pids+=("$SYSTEM_BUS_PID")
[ $bus_started -eq 1 ] || { echo "with-fake-bluez: no private system bus" >&2; exit 1; }

if [ $bus_only -eq 0 ]; then
  "$fake" "${fake_args[@]}" > "$dir/fake.log" 2>&1 &
  pids+=($!)
  if ! await "${pids[1]}" grep -q 'ready:' "$dir/fake.log"; then
    echo "with-fake-bluez: desksim-bluez did not start" >&2
    cat "$dir/fake.log" >&2
    exit 1
  fi
fi

status=0
"$@" || status=$?
if [ $status -ne 0 ] && [ -s "$dir/fake.log" ]; then
  echo "--- desksim-bluez log ---" >&2
  cat "$dir/fake.log" >&2
fi
exit $status
