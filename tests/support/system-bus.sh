# Sourced by the test wrappers: a private, permissive system-style D-Bus bus.
#
#   write_bus_config TYPE SOCKET SERVICEDIR
#                          prints the configuration of a private bus of TYPE
#                          (system or session) listening on SOCKET, with
#                          SERVICEDIR for activatable services (empty: none).
#   start_system_bus DIR   writes DIR/bus.conf, starts dbus-daemon listening on
#                          DIR/system_bus_socket, waits until it accepts
#                          connections, exports DBUS_SYSTEM_BUS_ADDRESS and sets
#                          SYSTEM_BUS_PID (the caller stops it by pid).
#                          Returns 1 (with the bus's log on stderr) when it did not start.

BUS_CONFIG_TEMPLATE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/private-bus.conf.in

write_bus_config() {
    local servicedir=""
    [ -z "$3" ] || servicedir="<servicedir>$3</servicedir>"
    sed -e "s|@TYPE@|$1|" -e "s|@SOCKET@|$2|" -e "s|@SERVICEDIR@|$servicedir|" \
        "$BUS_CONFIG_TEMPLATE"
}

start_system_bus() {
    local dir=$1
    write_bus_config system "$dir/system_bus_socket" "" >"$dir/bus.conf"
    dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=1 \
        >"$dir/bus.addr" 2>"$dir/bus.log" &
    SYSTEM_BUS_PID=$!
    local _
    for _ in $(seq 1 400); do
        if [ -s "$dir/bus.addr" ] && [ -S "$dir/system_bus_socket" ]; then
            export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket"
            return 0
        fi
        kill -0 "$SYSTEM_BUS_PID" 2>/dev/null || break
        sleep 0.025
    done
    echo "the private system bus did not start" >&2
    cat "$dir/bus.log" >&2
    return 1
}
