# Sourced by the test wrappers: a private, permissive system-style D-Bus bus.
#
#   start_system_bus DIR   writes DIR/bus.conf, starts dbus-daemon listening on
#                          DIR/system_bus_socket, waits until it accepts
#                          connections, exports DBUS_SYSTEM_BUS_ADDRESS and sets
#                          SYSTEM_BUS_PID (the caller stops it by pid).
#                          Returns 1 (with the bus's log on stderr) when it did not start.

start_system_bus() {
    local dir=$1
    cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF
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
