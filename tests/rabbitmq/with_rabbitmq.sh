#!/usr/bin/env bash
# Runs a command against a private RabbitMQ node with its MQTT plugin, the
# kind of broker hospitals run as a cluster:
#
#   tests/rabbitmq/with_rabbitmq.sh COMMAND [ARGUMENTS...]
#
# Debian's rabbitmq-server (3.10) is started without its system service, as
# an unprivileged node (the nobody user when run as root): node name, ports
# (AMQP, MQTT, Erlang distribution, a private epmd), Mnesia and log
# directories, configuration, cookie and enabled-plugins file all come from
# RABBITMQ_* variables pointing into a temporary directory. Once the MQTT
# listener answers (start-up takes about 10 s), COMMAND runs with
# KEMVAR_RABBITMQ_MQTT_PORT set; then the node and its epmd are stopped and
# the directory removed. The exit status is COMMAND's.
#
# When the package is missing, or the node cannot run here at all, the script
# says why and exits with 77 (CTest's skip); a node that starts but never
# opens its MQTT listener is a failure (1).
set -euo pipefail

SKIP=77
start_limit_s=${KEMVAR_RABBITMQ_START_LIMIT:-90}
rabbit_bin=/usr/lib/rabbitmq/bin

say() { printf '[with_rabbitmq] %s\n' "$*" >&2; }
skip() { say "SKIPPED: $*"; exit $SKIP; }

[ $# -ge 1 ] || { say "usage: $0 COMMAND [ARGUMENTS...]"; exit 2; }
[ -x "$rabbit_bin/rabbitmq-server" ] || skip "rabbitmq-server is not installed (apt-get install rabbitmq-server)"
command -v erl >/dev/null || skip "Erlang (erl) is not installed"

source "$(cd "$(dirname "$0")/../.." && pwd)/tools/common.sh"

work=$(mktemp -d /tmp/kemvar-rabbitmq.XXXXXX)
chmod 755 "$work"
run_as=()
if [ "$(id -u)" -eq 0 ]; then
    # Never a node with root's rights: the broker runs as nobody.
    chown nobody:nogroup "$work"
    run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi

amqp_port=$(kemvar_free_port)
mqtt_port=$(kemvar_free_port)
dist_port=$(kemvar_free_port)
epmd_port=$(kemvar_free_port)
node="kemvar-test-$$@localhost"

node_env=(
    env -i
    PATH=/usr/bin:/bin:/usr/sbin:/sbin
    LANG=C.UTF-8
    HOME="$work"
    ERL_EPMD_PORT="$epmd_port"
    RABBITMQ_NODENAME="$node"
    RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
    RABBITMQ_NODE_PORT="$amqp_port"
    RABBITMQ_DIST_PORT="$dist_port"
    RABBITMQ_CONFIG_FILE="$work/rabbitmq.conf"
    RABBITMQ_CONF_ENV_FILE="$work/rabbitmq-env.conf"
    RABBITMQ_ENABLED_PLUGINS_FILE="$work/enabled_plugins"
    RABBITMQ_MNESIA_BASE="$work/mnesia"
    RABBITMQ_LOG_BASE="$work/log"
    RABBITMQ_PID_FILE="$work/rabbitmq.pid"
)

run_node_tool() { "${run_as[@]}" "${node_env[@]}" "$@"; }

node_pid=""
cleanup() {
    local status=$?
    if [ -n "$node_pid" ] && kill -0 "$node_pid" 2>/dev/null; then
        run_node_tool "$rabbit_bin/rabbitmqctl" -n "$node" stop >/dev/null 2>&1 ||
            kill -TERM "$node_pid" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$node_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$node_pid" 2>/dev/null || true
        wait "$node_pid" 2>/dev/null || true
    fi
    # The node started its own epmd on the private port; it would outlive us.
    run_node_tool epmd -port "$epmd_port" -kill >/dev/null 2>&1 || true
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"${run_as[@]}" sh -c 'umask 077; cat >"$1/rabbitmq.conf"' _ "$work" <<CONF
listeners.tcp.default = $amqp_port
mqtt.listeners.tcp.default = $mqtt_port
mqtt.allow_anonymous = true
mqtt.vhost = /
mqtt.exchange = amq.topic
loopback_users = none
log.console = false
log.file.level = info
CONF
"${run_as[@]}" sh -c 'echo "[rabbitmq_mqtt]." >"$1/enabled_plugins"; : >"$1/rabbitmq-env.conf"' _ "$work"

say "starting RabbitMQ node $node (MQTT on 127.0.0.1:$mqtt_port; allow ~10 s)"
run_node_tool "$rabbit_bin/rabbitmq-server" >"$work/server.out" 2>&1 &
node_pid=$!

started=""
for _ in $(seq $((start_limit_s * 10))); do
    if ! kill -0 "$node_pid" 2>/dev/null; then
        break
    fi
    if kemvar_port_open "$mqtt_port"; then
        started=yes
        break
    fi
    sleep 0.1
done
if [ -z "$started" ]; then
    output=$(tail -n 40 "$work/server.out" 2>/dev/null; tail -n 40 "$work"/log/*.log 2>/dev/null || true)
    if ! kill -0 "$node_pid" 2>/dev/null; then
        # The node died: an environment that cannot run Erlang's VM at all
        # (no name resolution for localhost, no sockets) is a skip; anything
        # else is a failure the output explains.
        if grep -qiE 'nxdomain|Can.t set long node name|no_epmd|epmd.*(error|cannot)|eacces.*epmd' <<<"$output"; then
            say "$output"
            skip "the RabbitMQ node cannot run in this environment (see above)"
        fi
        say "the RabbitMQ node exited during start-up:"
        say "$output"
        exit 1
    fi
    say "no MQTT listener after ${start_limit_s} s:"
    say "$output"
    exit 1
fi
say "RabbitMQ is up; running: $*"

set +e
KEMVAR_RABBITMQ_MQTT_PORT=$mqtt_port "$@"
status=$?
set -e
exit $status
