#!/usr/bin/env bash
# Runs a Node script with the npm package hap-controller on its module path,
# installing the package first into NPM_DIR when it is missing (once, under a
# lock, so that parallel tests share one install). Uses Debian's node and npm.
#
# Usage: with-hap-controller.sh NPM_DIR SCRIPT [args...]
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,6p' "$0" >&2; exit 2; }
dir=$1; shift
mkdir -p "$dir"
(
    flock 9
    if [ ! -f "$dir/node_modules/hap-controller/package.json" ]; then
        [ -f "$dir/package.json" ] || echo '{"private": true}' >"$dir/package.json"
        # (npm comes with the nodejs package.) Its Bluetooth add-ons do not build here; the IP transport does not need them.
        npm install --prefix "$dir" --no-audit --no-fund --loglevel=error hap-controller@0.10 >&2
    fi
) 9>"$dir/.install-lock"
NODE_PATH="$dir/node_modules" exec /usr/bin/node "$@"
