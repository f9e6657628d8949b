#!/usr/bin/env bash
# Runs the HomeKit benchmark by hand (not part of the test suite), inside a
# private network namespace with its own avahi-daemon (every server announces):
#   bench/hap/run-hap-bench.sh [BUILD_DIR [BASELINE_BUILD_DIR]]
# BUILD_DIR defaults to build/default. With BASELINE_BUILD_DIR (another build's
# folder, e.g. of an earlier commit), its hap-test-host takes part as a third
# server in the same interleaved rounds. Installs hap-controller and hap-nodejs
# into build/npm when missing. ROUNDS, SETUPS, VERIFIES, READS: see hap-bench.js.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
npm_dir=$root/build/npm
mkdir -p "$npm_dir"
(
    flock 9
    if [ ! -f "$npm_dir/node_modules/hap-nodejs/package.json" ] ||
        [ ! -f "$npm_dir/node_modules/hap-controller/package.json" ]; then
        [ -f "$npm_dir/package.json" ] || echo '{"private": true}' >"$npm_dir/package.json"
        npm install --prefix "$npm_dir" --no-audit --no-fund --loglevel=error \
            hap-controller@0.10 hap-nodejs@1 >&2
    fi
) 9>"$npm_dir/.install-lock"
work=$(mktemp -d "${TMPDIR:-/tmp}/hap-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
servers=("hap=$build/tests/hap/hap-test-host,--store,@DIR@/homekit.json,--code,031-45-154"
         "hap-nodejs=/usr/bin/node,$root/bench/hap/reference-accessory.js,@DIR@,031-45-154")
if [ $# -ge 2 ]; then
    baseline=$(cd "$2" && pwd)
    servers+=("hap-baseline=$baseline/tests/hap/hap-test-host,--store,@DIR@/homekit.json,--code,031-45-154")
fi
NODE_PATH=$npm_dir/node_modules "$root/tests/support/with-avahi-netns.sh" \
    /usr/bin/node "$root/bench/hap/hap-bench.js" "$work" "${servers[@]}"
