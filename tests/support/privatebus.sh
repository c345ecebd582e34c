# SPDX-License-Identifier: MIT
# Sourced by the test scripts: start_private_bus LOG starts a dbus-daemon of the
# script's own (its complaints in LOG), waits up to 10 s for its address and exports
# DBUS_SESSION_BUS_ADDRESS; bus_pid is its pid. The daemon is tied to the script: it
# gets SIGKILL when the script ends, however it ends (PR_SET_PDEATHSIG, set by setpriv
# before the daemon starts), and does not start at all when the script is gone by then.
start_private_bus() {
    setpriv --pdeathsig KILL -- sh -c '[ "$PPID" = "$1" ] || exit 1; shift; exec "$@"' tied "$$" \
        dbus-daemon --session --nofork --nopidfile --print-address=1 > "$1.address" 2> "$1" &
    bus_pid=$!
    bus_deadline=$(($(date +%s) + 10))
    until [ -s "$1.address" ]; do
        kill -0 "$bus_pid" 2> /dev/null || { echo "dbus-daemon ended: $(cat "$1")" >&2; return 1; }
        [ "$(date +%s)" -lt "$bus_deadline" ] || { echo "dbus-daemon printed no address within 10 s" >&2; return 1; }
        sleep 0.05
    done
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$1.address")
    export DBUS_SESSION_BUS_ADDRESS
}
