#!/usr/bin/env bash
# The systemd template unit, as the package installs it: systemd accepts an
# instance of it, and the instance runs the agent headless on the settings
# directory named by the instance under the user's configuration directory.
# Usage: check_template_unit.sh GENERATED-UNIT AGENT-EXECUTABLE
set -euo pipefail
unit=$1
agent=$2
grep -qx 'ExecStart=.*/KemvarAgentApp --headless %E/KemvarAgentApp/%i' "$unit" ||
    { echo "ExecStart does not run the agent on %E/KemvarAgentApp/%i" >&2; exit 1; }
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is not installed: the unit's syntax is not checked" >&2
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The unit names the installed path; here the build's executable stands in.
sed "s|^ExecStart=[^ ]*/KemvarAgentApp|ExecStart=$agent|" "$unit" >"$work/kemvar-agent@.service"
ln -s kemvar-agent@.service "$work/kemvar-agent@ward3-robot1.service"
mkdir -m 700 "$work/runtime"
out=$(cd "$work" && XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify --man=no \
    ./kemvar-agent@ward3-robot1.service 2>&1) || { echo "$out" >&2; exit 1; }
[ -z "$out" ] || { echo "systemd-analyze: $out" >&2; exit 1; }
echo "kemvar-agent@ward3-robot1.service verifies"
