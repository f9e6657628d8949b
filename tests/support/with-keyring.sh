#!/usr/bin/env bash
# Runs one command inside a private desktop session: its own session bus, an
# unlocked gnome-keyring (the Secret Service) on that bus, and private XDG
# directories, so tests never touch the user's real settings or secrets.
#
#   tests/support/with-keyring.sh [--no-keyring | --stuck-keyring | --no-bus] <command> [args...]
#
#   (default)        private session bus + unlocked gnome-keyring-daemon (secrets)
#   --no-keyring     private session bus without a Secret Service; the bus can
#                    activate "org.freedesktop.secrets", but that activation fails
#                    at once, as on a desktop whose keyring is broken
#   --stuck-keyring  as --no-keyring, but the activated program never claims the
#                    name, so the bus waits for it (25 s) before giving up
#   --no-bus         no session bus at all (DBUS_SESSION_BUS_ADDRESS and DISPLAY
#                    are removed from the environment)
#
# Exported to the command: XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME,
# XDG_RUNTIME_DIR (0700), DBUS_SESSION_BUS_ADDRESS (unless --no-bus) and
# ORVANE_TEST_DIR (the private temporary directory holding all of these).
# The bus accepts no activation from the standard service directories, so no
# stray daemon outlives the run. Everything started here is stopped by pid on
# exit and the directory is removed. The command's exit status is returned.
# Safe to run many times in parallel (ctest -j): each run has its own directory.
set -euo pipefail

mode=keyring
case "${1:-}" in
--no-keyring) mode=no-keyring; shift ;;
--stuck-keyring) mode=stuck-keyring; shift ;;
--no-bus) mode=no-bus; shift ;;
esac
[ $# -gt 0 ] || { echo "usage: $0 [--no-keyring|--stuck-keyring|--no-bus] command [args...]" >&2; exit 2; }

. "$(dirname "$0")/system-bus.sh"  # write_bus_config
DIR=$(mktemp -d "${TMPDIR:-/tmp}/orvane-session.XXXXXX")
BUS=
GKD=

stop() {
    local pid
    # A program the bus activated is the bus's child, not ours: it left its pid.
    for pid in $GKD $(cat "$DIR/activated.pid" 2>/dev/null) $BUS; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$DIR"
}
trap stop EXIT
trap 'exit 130' INT TERM

export XDG_CONFIG_HOME=$DIR/config XDG_DATA_HOME=$DIR/data XDG_CACHE_HOME=$DIR/cache
export XDG_RUNTIME_DIR=$DIR/run ORVANE_TEST_DIR=$DIR
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$DIR/services"
mkdir -m700 -p "$XDG_RUNTIME_DIR"
# Without a bus address but with a display, D-Bus libraries would autolaunch a
# session bus that outlives the test.
unset DISPLAY DBUS_SESSION_BUS_ADDRESS

# Waits (at most 10 s) until the given command succeeds.
await() {
    local i
    for i in $(seq 500); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.02
    done
    echo "with-keyring: timed out waiting for: $*" >&2
    return 1
}

start_bus() {
    write_bus_config session "$DIR/run/bus" "$DIR/services" >"$DIR/bus.conf"
    dbus-daemon --config-file="$DIR/bus.conf" --nofork --print-address=3 3>"$DIR/bus.addr" 2>"$DIR/bus.log" &
    BUS=$!
    await test -s "$DIR/bus.addr"
    DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$DIR/bus.addr")
    export DBUS_SESSION_BUS_ADDRESS
}

secrets_owned() {
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true
}

case $mode in
keyring)
    start_bus
    # Unlocked before anything asks for org.freedesktop.secrets.
    gnome-keyring-daemon --foreground --unlock --components=secrets \
        < <(printf %s orvane-test) >"$DIR/gkd.log" 2>&1 &
    GKD=$!
    await secrets_owned || { cat "$DIR/gkd.log" >&2; exit 1; }
    ;;
no-keyring)
    printf '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n' \
        >"$DIR/services/org.freedesktop.secrets.service"
    start_bus
    ;;
stuck-keyring)
    cat >"$DIR/services/org.freedesktop.secrets.service" <<SERVICE
[D-BUS Service]
Name=org.freedesktop.secrets
Exec=/bin/sh -c 'echo \$\$ >$DIR/activated.pid; exec sleep 60'
SERVICE
    start_bus
    ;;
no-bus) ;;
esac

status=0
"$@" || status=$?
exit $status
