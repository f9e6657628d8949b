#!/usr/bin/env bash
# Runs a command inside a private network namespace that has its own avahi-daemon.
#
# Usage: with-avahi-netns.sh COMMAND [args...]
#
# mDNS must never reach the machine's real interfaces, so the daemon runs in a new network
# namespace with only loopback up, on a private system bus of its own (the daemon needs one;
# there can be one org.freedesktop.Avahi per bus). COMMAND runs inside the namespace with
# DBUS_SYSTEM_BUS_ADDRESS set to that bus, so Avahi clients and avahi-publish reach the
# private daemon and resolved services are on the namespace's 127.0.0.1. Everything is stopped
# by pid and the namespace deleted when COMMAND ends. Safe to run many at once (ctest -j): each
# run has its own temp dir, bus and namespace. Needs root (ip netns).
set -euo pipefail

[ $# -ge 1 ] || { sed -n '2,12p' "$0" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/avahi-netns.XXXXXX")
ns="orvane-mdns-$$-$RANDOM"
bus_pid= avahi_pid= ns_made=
cleanup() {
    for pid in $avahi_pid $bus_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    [ -z "$ns_made" ] || ip netns del "$ns" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "with-avahi-netns.sh: $1" >&2
    [ ! -s "$dir/avahi.log" ] || cat "$dir/avahi.log" >&2
    exit 1
}

cat >"$dir/avahi.conf" <<EOF
[server]
host-name=orvane-test
domain-name=local
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF

. "$(dirname "$0")/system-bus.sh"
bus_started=
start_system_bus "$dir" && bus_started=1
bus_pid=$SYSTEM_BUS_PID
[ -n "$bus_started" ] || fail "no private system bus"

ip netns add "$ns" || fail "cannot create network namespace $ns"
ns_made=1
ip netns exec "$ns" ip link set lo up

# The daemon's runtime directory (pid file, socket) is a tmpfs private to the namespace's
# mount namespace, so parallel daemons do not meet.
mkdir -p /run/avahi-daemon
ip netns exec "$ns" sh -c 'mount -t tmpfs tmpfs /run/avahi-daemon &&
    exec avahi-daemon -f "$0" --no-drop-root --no-chroot --no-rlimits' "$dir/avahi.conf" \
    >"$dir/avahi.log" 2>&1 &
avahi_pid=$!

running=
for _ in $(seq 1 400); do
    kill -0 "$avahi_pid" 2>/dev/null || fail "avahi-daemon exited"
    if gdbus call --system -d org.freedesktop.Avahi -o / \
        -m org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q '(2,)'; then
        running=1
        break
    fi
    sleep 0.025
done
[ -n "$running" ] || fail "avahi-daemon did not reach the running state"

status=0
ip netns exec "$ns" "$@" || status=$?
exit $status
