#!/usr/bin/env bash
# Runs a command against a freshly started simulated Tolvek bridge.
#
# Usage: with-desksim-bridge.sh BRIDGE_BINARY [bridge options...] -- COMMAND [args...]
#
# Starts BRIDGE_BINARY (desksim-bridge) on a free port of 127.0.0.1 with a new
# random API key plus the given bridge options (see `desksim-bridge --help`:
# --desk, --held, --no-fe60, --never-connects, --connect-delay-ms, ...), then runs
# COMMAND with
#   DESKSIM_BRIDGE_URL  the bridge's base URL, e.g. http://127.0.0.1:40123
#   DESKSIM_BRIDGE_KEY  the API key it expects in "X-API-Key"
# exported, and stops the bridge by its pid when COMMAND ends (also on failure or
# a signal). The exit status is COMMAND's. Safe to run many at once (ctest -j):
# every run has its own temp dir, port and key.
#
# Example (CMake): add_test(NAME t COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-desksim-bridge.sh
#                           $<TARGET_FILE:desksim-bridge> -- $<TARGET_FILE:my_test>)
set -euo pipefail

[ $# -ge 3 ] || { sed -n '2,20p' "$0" >&2; exit 2; }
bridge=$1; shift
opts=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do opts+=("$1"); shift; done
[ "${1:-}" = "--" ] || { echo "with-desksim-bridge.sh: missing -- before the command" >&2; exit 2; }
shift

dir=$(mktemp -d "${TMPDIR:-/tmp}/desksim-bridge.XXXXXX")
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
"$bridge" --port 0 --api-key "$key" "${opts[@]}" >"$dir/port" 2>"$dir/log" &
pid=$!
for _ in $(seq 1 200); do
    [ -s "$dir/port" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$dir/log" >&2; exit 1; }
    sleep 0.025
done
port=$(head -n1 "$dir/port")
[ -n "$port" ] || { echo "with-desksim-bridge.sh: the bridge did not start" >&2; cat "$dir/log" >&2; exit 1; }

export DESKSIM_BRIDGE_URL="http://127.0.0.1:$port"
export DESKSIM_BRIDGE_KEY="$key"
status=0
"$@" || status=$?
exit $status
