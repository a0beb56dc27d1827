#!/usr/bin/env bash
# A second start brings back a hidden window, on a real X server: Xvfb with a
# stand-in tray starts, the agent opens its window, the window is hidden (Esc,
# as an operator would), the agent is started again, and the window must be
# mapped and shown once more; the second process ends with status 0.
#
#   second_start_under_xvfb.sh AGENT-EXECUTABLE FAKE-TRAY-EXECUTABLE
set -euo pipefail
source "$(cd "$(dirname "$0")/../.." && pwd)/tools/common.sh"
agent_exe=$(readlink -f "$1")
tray_exe=$(readlink -f "$2")

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in agent.out agent.err second.out second.err tray.err; do
        [ -s "$work/$f" ] && { echo "--- $f" >&2; tail -n 30 "$work/$f" >&2; }
    done
    exit 1
}
# "IsViewable" while the window is shown, "IsUnMapped" while hidden.
map_state() { xwininfo -id "$1" 2>/dev/null | sed -n 's/^ *Map State: //p'; }
wait_for_state() {
    local want=$1 n
    for n in $(seq 100); do
        [ "$(map_state "$window")" = "$want" ] && return 0
        sleep 0.1
    done
    return 1
}

kemvar_start_xvfb "$work" || fail "Xvfb did not start"
unset DBUS_SESSION_BUS_ADDRESS
export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config HOME=$work/home
mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$HOME"

"$tray_exe" >"$work/tray.out" 2>"$work/tray.err" &
pids+=($!)
for _ in $(seq 50); do grep -q READY "$work/tray.out" 2>/dev/null && break; sleep 0.1; done
grep -q READY "$work/tray.out" || fail "the stand-in tray did not start"

# Every link on loopback ports nobody listens on: the window is all that matters here.
settings=$work/settings
mkdir -p "$settings"
cat >"$settings/KemvarAgentApp.ini" <<INI
[HwnTcpService]
port=0
[HwnHttpService]
host=https://127.0.0.1:$(kemvar_free_port)/api/v1
[RobotMqttService]
port=$(kemvar_free_port)
reconnect-sec=3600
[startService]
reconnect=3600
INI

"$agent_exe" "$settings" >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
pids+=("$agent")
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^KemvarAgentApp \(ver ' | head -n1) || true
[ -n "$window" ] || fail "the window did not appear"
[ "$(map_state "$window")" = IsViewable ] || fail "the window is not shown at start"

# Hide it as an operator would: Esc in the window (the tray is there, so it hides).
xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
sleep 0.3
xdotool key Escape
wait_for_state IsUnMapped || fail "Esc did not hide the window (map state $(map_state "$window"))"

# The second start: it hands over to the running agent and ends.
status=0
timeout 20 "$agent_exe" "$settings" >"$work/second.out" 2>"$work/second.err" || status=$?
[ "$status" -eq 0 ] || fail "the second start ended with status $status"
grep -q "already running" "$work/second.out" || fail "the second start did not find the running agent"
wait_for_state IsViewable || fail "the hidden window was not shown again (map state $(map_state "$window"))"
xdotool search --onlyvisible --name '^KemvarAgentApp \(ver ' | grep -qx "$window" || fail "the window is not visible"
# Still one agent, still running.
kill -0 "$agent" 2>/dev/null || fail "the first agent ended"

kill -TERM "$agent"
status=0
wait "$agent" || status=$?
[ "$status" -eq 0 ] || fail "the agent ended with status $status after SIGTERM"
echo "PASS: a second start showed the hidden window again"
