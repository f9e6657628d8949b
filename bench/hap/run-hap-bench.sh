#!/usr/bin/env bash
# Runs the HomeKit benchmark by hand (not part of the test suite), inside a
# private network namespace with its own avahi-daemon (both servers announce):
#   bench/hap/run-hap-bench.sh [BUILD_DIR]      (default: build/default)
# Installs hap-controller and hap-nodejs into build/npm when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
npm_dir=$root/build/npm
if [ ! -f "$npm_dir/node_modules/hap-nodejs/package.json" ]; then
    mkdir -p "$npm_dir"
    [ -f "$npm_dir/package.json" ] || echo '{"private": true}' >"$npm_dir/package.json"
    npm install --prefix "$npm_dir" --no-audit --no-fund --loglevel=error hap-controller@0.10 hap-nodejs@1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/hap-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
NODE_PATH=$npm_dir/node_modules "$root/tests/support/with-avahi-netns.sh" \
    /usr/bin/node "$root/bench/hap/hap-bench.js" "$build/tests/hap/hap-test-host" \
    "$root/bench/hap/reference-accessory.js" "$work"
