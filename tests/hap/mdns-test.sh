#!/usr/bin/env bash
# The _hap._tcp announcement through a real avahi-daemon: run inside
# tests/support/with-avahi-netns.sh. Starts the test host, browses for it with
# avahi-browse and checks the TXT records, pairs with hap-controller and checks
# that the status flag follows.
#
# Usage: mdns-test.sh HOST_BINARY WITH_HAP_CONTROLLER NPM_DIR
set -euo pipefail
[ $# -eq 3 ] || { sed -n '2,7p' "$0" >&2; exit 2; }
host=$1 runner=$2 npm_dir=$3
dir=$(mktemp -d "${TMPDIR:-/tmp}/hap-mdns.XXXXXX")
host_pid=
cleanup() {
    exec 3>&- || true
    [ -z "$host_pid" ] || { kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; }
    rm -rf "$dir"
}
trap cleanup EXIT

mkfifo "$dir/in"
"$host" --store "$dir/homekit.json" <"$dir/in" >"$dir/out" 2>&1 & host_pid=$!
exec 3>"$dir/in"  # the host runs until its input closes
for _ in $(seq 100); do grep -q '^port ' "$dir/out" && break; sleep 0.1; done
port=$(sed -n 's/^port //p' "$dir/out")
[ -n "$port" ] || { cat "$dir/out" >&2; echo "mdns-test: the host did not start" >&2; exit 1; }

# The resolved record of our service: "=;lo;IPv4;NAME;_hap._tcp;local;HOST;ADDR;PORT;TXT..."
resolved() {
    for _ in $(seq 60); do
        if line=$(avahi-browse -rpt _hap._tcp 2>/dev/null | grep "^=;.*;$port;" | head -n 1) &&
            [ -n "$line" ] && echo "$line" | grep -q "$1"; then
            echo "$line"
            return 0
        fi
        sleep 0.25
    done
    echo "mdns-test: no announcement with $1 on port $port" >&2
    avahi-browse -rpt _hap._tcp >&2 || true
    return 1
}

line=$(resolved '"sf=1"')
for txt in '"c#=1"' '"ff=0"' '"pv=1.1"' '"s#=1"' '"ci=2"' '"md=Bridge"' '"id=[0-9A-F:]\{17\}"'; do
    echo "$line" | grep -q "$txt" || { echo "mdns-test: missing $txt in $line" >&2; exit 1; }
done
# avahi-browse writes the blank in the name as \032.
echo "$line" | grep -qF ';Orvane\032Test;_hap._tcp;' || { echo "mdns-test: name in $line" >&2; exit 1; }

"$runner" "$npm_dir" -e "
    const { HttpClient } = require('hap-controller');
    new HttpClient('mdns-test', '127.0.0.1', $port).pairSetup('031-45-154')
        .then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });"
resolved '"sf=0"' >/dev/null
echo "ok: announced on port $port, unpaired then paired"
