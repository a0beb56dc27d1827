#!/usr/bin/env bash
# Saves the window's status strip in each of its three states, started on a
# private X server (Xvfb) each time with settings that lead there:
#
#   all well   the broker and the HWN simulator are there; HWN confirms the registration
#   degraded   the broker is there, HWN is not: the registration keeps failing
#   down       neither: the robot link is down as well
#
#   tools/strip_screenshots.sh [OUTPUT-DIRECTORY]
#
# Writes strip-all-well.png, strip-degraded.png and strip-down.png (docs/ by
# default) and checks that each strip shows its state's colour and none worse.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
source tools/common.sh

outdir=$(readlink -f "${1:-docs}")
build=${KEMVAR_BUILD_DIR:-build}
kemvar_prepare_agent "$build"
mkdir -p "$outdir"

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
export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config
mkdir -m 700 -p "$XDG_RUNTIME_DIR"

# The broker, on a port of its own.
broker_port=$(kemvar_free_port)
kemvar_start_broker "$work" "$broker_port" || exit 1

# The HWN simulator.
kemvar_start_hwn_simulator "$work" || exit 1

# shot NAME BROKER-PORT HWN-PORT RGB [WORSE-RGB...]: runs the agent, waits for
# the strip to settle and saves the strip; a disc must have colour RGB, none
# may have a WORSE one.
shot() {
    local name=$1 mqtt=$2 hwn=$3 rgb=$4
    local dir=$work/$name tcp
    tcp=$(kemvar_free_port)
    mkdir -p "$dir"
    cat >"$dir/KemvarAgentApp.ini" <<INI
[HwnTcpService]
port=$tcp
outerPort=$tcp
[HwnHttpService]
host=https://127.0.0.1:$hwn/api/v1
[RobotMqttService]
port=$mqtt
reconnect-sec=5
[startService]
reconnect=30
INI
    "$build/shell/KemvarAgentApp" "$dir" >"$dir/agent.out" 2>"$dir/agent.err" &
    local agent=$!
    pids+=("$agent")
    local window
    window=$(timeout 20 xdotool search --sync --onlyvisible --name '^KemvarAgentApp \(ver ' | head -n1) || true
    [ -n "$window" ] || { kemvar_log "$name: the window did not appear"; cat "$dir/agent.err" >&2; exit 1; }
    sleep "${KEMVAR_SCREENSHOT_SETTLE:-3}"
    eval "$(xdotool getwindowgeometry --shell "$window")"
    import -window root "$dir/root.png"
    # The strip: below the menu bar, above the tabs.
    convert "$dir/root.png" -crop "${WIDTH}x78+${X}+$((Y + 26))" +repage "$outdir/strip-$name.png"
    kill -TERM "$agent"
    wait "$agent" || true
    # The worst disc carries the state's colour, and no disc is worse.
    local colours
    colours=$(convert "$outdir/strip-$name.png" -format '%c' histogram:info:- | tr 'a-f' 'A-F')
    grep -q "#$rgb" <<<"$colours" || { kemvar_log "$name: no disc of colour #$rgb in the strip"; exit 1; }
    local worse
    for worse in "${@:5}"; do
        ! grep -q "#$worse" <<<"$colours" || { kemvar_log "$name: a disc of colour #$worse in the strip"; exit 1; }
    done
    kemvar_log "saved $outdir/strip-$name.png"
}

closed=$(kemvar_free_port)
shot all-well "$broker_port" "$hwn_https_port" 2E7D32 EF8F00 C62828
shot degraded "$broker_port" "$closed" EF8F00 C62828
shot down "$closed" "$closed" C62828
