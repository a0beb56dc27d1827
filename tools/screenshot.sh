#!/usr/bin/env bash
# Starts the agent's window on a private X server (Xvfb) with demo settings,
# lets the demo flows fill the logs, opens the "프로그램" menu and saves a
# screenshot of the window: docs/screenshot.png unless another path is given.
#
#   tools/screenshot.sh [OUTPUT.png]
#
# Uses a local mosquitto broker and the HWN simulator when they are there, so
# the link and task tabs show real traffic. Everything it starts is stopped
# again; the user's own session (runtime directory, autostart) is not touched.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
source tools/common.sh

out=$(readlink -f "${1:-docs/screenshot.png}")
build=${KEMVAR_BUILD_DIR:-build}
kemvar_prepare_agent "$build"

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

kemvar_start_xvfb "$work" || exit 1
kemvar_log "Xvfb on $DISPLAY"

# Keep the agent's instance lock and autostart lookups away from the user's session.
export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config
mkdir -m 700 -p "$XDG_RUNTIME_DIR"

demo=$work/demo
mkdir -p "$demo"
ini=$demo/KemvarAgentApp.ini
broker_port=$(kemvar_free_port)
tcp_port=$(kemvar_free_port)
cat >"$ini" <<INI
[HwnTcpService]
port=$tcp_port
outerPort=$tcp_port
[RobotMqttService]
port=$broker_port
reconnect-sec=5
INI

if command -v mosquitto >/dev/null; then
    kemvar_start_broker "$work" "$broker_port" || true
fi

if [ -f tools/hwn_simulator.py ] && kemvar_start_hwn_simulator "$work"; then
    [ -f tools/demo_settings.py ] && python3 tools/demo_settings.py "$ini" "$hwn_https_port"
fi

"$build/shell/KemvarAgentApp" "$demo" >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
pids+=("$agent")

window=$(timeout 20 xdotool search --sync --onlyvisible --name '^KemvarAgentApp \(ver ' | head -n1) || true
[ -n "$window" ] || { kemvar_log "the window did not appear"; cat "$work/agent.err" >&2; exit 1; }

# A few robot requests, so the robot link and the echo task have lines to show.
if command -v mosquitto_pub >/dev/null && kemvar_port_open "$broker_port"; then
    sleep 1
    for n in 1 2 3; do
        mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t server/echoMessage -m \
            "{\"id\":\"request/echoMessage\",\"version\":\"1\",\"timestamp\":\"$(date '+%F %T')\",\"correlationId\":\"demo-$n\",\"request\":{\"message\":\"안녕하세요 $n\"}}" || true
    done
    mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t server/checkPatient -m \
        "{\"id\":\"request/checkPatient\",\"version\":\"1\",\"timestamp\":\"$(date '+%F %T')\",\"correlationId\":\"demo-check\",\"request\":{\"patId\":\"11122233\"}}" || true
fi
sleep "${KEMVAR_SCREENSHOT_SETTLE:-3}"

eval "$(xdotool getwindowgeometry --shell "$window")"
# Show the robot link's list (the fourth upper tab, below the status strip),
# then open "프로그램", the first menu of the menu bar.
xdotool mousemove --window "$window" 270 120 click 1
sleep 0.5
xdotool mousemove --window "$window" 32 12 click 1
sleep 1
import -window root "$work/root.png"
convert "$work/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out"
kemvar_log "saved $out (${WIDTH}x${HEIGHT})"
xdotool key Escape || true

kill -TERM "$agent" 2>/dev/null || true
status=0
wait "$agent" || status=$?
[ "$status" -eq 0 ] || { kemvar_log "the agent ended with status $status"; cat "$work/agent.err" >&2; exit 1; }
# A blank capture (one colour) means nothing was drawn.
spread=$(convert "$out" -format '%[fx:standard_deviation]' info:)
awk -v s="$spread" 'BEGIN { exit !(s > 0.01) }' || { kemvar_log "the screenshot is blank"; exit 1; }
