#!/usr/bin/env bash
# Installs the agent's Debian package into a fresh, throw-away Debian 12 root
# and tries it the way a new operator would: apt-get install ./the.deb, then
# --version, --help, and the headless agent started by a new ordinary user,
# which must create its settings in that user's ~/.config/KemvarAgentApp and
# reach a broker and open its TCP port; then boots the root as a container and
# enables the systemd user unit as that user.
#
#   tools/check_package.sh [PACKAGE.deb]     # without an argument: tools/package.sh first
#
# Not part of ./test: it needs root and the Debian mirror, and takes minutes.
# The first run downloads a minimal Debian 12 with debootstrap and keeps it as
# a tarball, so later runs only download the package's dependencies. The agent
# runs in its own network namespace, so it never meets the brokers, simulators
# or ports of this machine.
#
# Environment:
#   KEMVAR_DEBIAN_MIRROR  mirror for debootstrap and apt (default: the one this
#                         machine's apt uses for Debian 12)
#   KEMVAR_DEBIAN_SECURITY_MIRROR  the same for the security archive
#   KEMVAR_BASE_CACHE     tarball of the minimal root (default /tmp/kemvar-bookworm-minbase.tar)
#   KEMVAR_KEEP_ROOT=1    keep the root afterwards, to look around in it
#   KEMVAR_CHECK_SERVICE=0  skip booting the root to try the systemd user unit
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
source tools/common.sh

suite=bookworm

mirror=${KEMVAR_DEBIAN_MIRROR:-$(apt_repository_for "$suite")}
security_mirror=${KEMVAR_DEBIAN_SECURITY_MIRROR:-$(apt_repository_for "$suite-security")}
if [ -z "$mirror" ] || [ -z "$security_mirror" ]; then
    kemvar_log "apt on this machine has no Debian 12 ($suite and $suite-security) in its sources:"
    kemvar_log "run 'apt-get update', or set KEMVAR_DEBIAN_MIRROR and KEMVAR_DEBIAN_SECURITY_MIRROR"
    exit 2
fi
base=${KEMVAR_BASE_CACHE:-/tmp/kemvar-bookworm-minbase.tar}
user=kemvar-check
run_seconds=4

if [ "$(id -u)" -ne 0 ]; then
    kemvar_log "needs root (debootstrap, chroot and namespaces); try: sudo $0 $*"
    exit 2
fi
kemvar_ensure_packages debootstrap iproute2

if [ $# -ge 1 ]; then
    deb=$(readlink -f "$1")
else
    deb=$(tools/package.sh)
fi
[ -f "$deb" ] || { kemvar_log "no package at $deb"; exit 2; }
version=$(dpkg-deb -f "$deb" Version)
package=$(dpkg-deb -f "$deb" Package)
kemvar_log "checking $deb ($package $version)"

# The minimal root, downloaded once.
if [ ! -s "$base" ]; then
    kemvar_log "debootstrap --variant=minbase $suite from $mirror (once; cached in $base)"
    fresh=$(mktemp -d /tmp/kemvar-debootstrap-XXXXXX)
    if ! debootstrap --variant=minbase "$suite" "$fresh" "$mirror" >"$fresh.log" 2>&1; then
        kemvar_log "debootstrap failed; its log: $fresh.log"
        rm -rf "$fresh"
        exit 1
    fi
    tar -C "$fresh" -cf "$base.partial" . && mv "$base.partial" "$base"
    rm -rf "$fresh" "$fresh.log"
fi

root=$(mktemp -d /tmp/kemvar-check-root-XXXXXX)
cleanup() {
    if [ "${KEMVAR_KEEP_ROOT:-0}" = 1 ]; then
        kemvar_log "root kept: $root"
    else
        rm -rf "$root"
    fi
}
trap cleanup EXIT
tar -C "$root" -xf "$base"
# The tarball's top entry carries mktemp's 0700; "/" must be open to users.
chmod 755 "$root"

# What a freshly installed Debian 12 has: the release, its updates and the
# security archive. Services that packages install are not started inside the
# root (policy-rc.d), so nothing of it keeps running afterwards.
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb $security_mirror $suite-security main
EOF
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
deb_name=$(basename "$deb")

# Runs a command in the root with /proc mounted in a private mount namespace,
# so the mount disappears with the command.
in_root() {
    unshare --mount --fork -- sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' "$root" "$@"
}

failures=0
pass() { printf 'PASS  %s\n' "$1"; }
fail() { printf 'FAIL  %s\n' "$1"; failures=$((failures + 1)); }
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

kemvar_log "apt-get install ./$deb_name in the fresh root (with recommended packages, as apt does by default)"
if in_root sh -c "cd /tmp && apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$deb_name" \
    >"$root.apt.log" 2>&1; then
    pass "apt-get install ./$deb_name on a fresh Debian 12"
else
    fail "apt-get install ./$deb_name on a fresh Debian 12 (log: $root.apt.log)"
    tail -20 "$root.apt.log"
    exit 1
fi
grep -E '^(The following NEW packages|  )' "$root.apt.log" | head -40 | sed 's/^/      /' || true
rm -f "$root.apt.log"

for path in /usr/bin/KemvarAgentApp \
    /usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/kemvar-agent/libkemvar-core.so \
    /usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/kemvar-agent/kemvar-desktop.so \
    /usr/share/applications/kemvar-agent.desktop \
    /usr/share/icons/hicolor/scalable/apps/kemvar-agent.svg \
    /usr/share/icons/hicolor/48x48/apps/kemvar-agent.png \
    /usr/share/man/man1/KemvarAgentApp.1.gz \
    /usr/lib/systemd/user/kemvar-agent.service \
    /usr/lib/systemd/user/kemvar-agent@.service \
    /usr/share/doc/$package/USER_GUIDE.md; do
    check "installed $path" test -e "$root$path"
done
check "man page is valid gzip" gzip -t "$root/usr/share/man/man1/KemvarAgentApp.1.gz"
check "unit runs the installed agent headless" \
    grep -qx 'ExecStart=/usr/bin/KemvarAgentApp --headless' "$root/usr/lib/systemd/user/kemvar-agent.service"
check "unit restarts the agent on failure" \
    grep -qx 'Restart=on-failure' "$root/usr/lib/systemd/user/kemvar-agent.service"
check "template unit runs one agent per settings directory" \
    grep -qx 'ExecStart=/usr/bin/KemvarAgentApp --headless %E/KemvarAgentApp/%i' \
    "$root/usr/lib/systemd/user/kemvar-agent@.service"
check "desktop entry starts the agent with its icon" \
    sh -c 'grep -qx "Exec=KemvarAgentApp" "$1" && grep -qx "Icon=kemvar-agent" "$1"' _ \
    "$root/usr/share/applications/kemvar-agent.desktop"
missing=$(in_root sh -c "ldd /usr/bin/KemvarAgentApp /usr/lib/*/kemvar-agent/kemvar-desktop.so" | grep 'not found' || true)
check "every shared library found${missing:+: $missing}" test -z "$missing"

in_root useradd --create-home --shell /bin/bash "$user"
home=/home/$user

as_user() {
    in_root runuser -u "$user" -- env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 USER="$user" "$@"
}

out=$(as_user KemvarAgentApp --version 2>&1) || true
check "--version prints \"KemvarAgentApp $version\" (got \"$out\")" test "$out" = "KemvarAgentApp $version"
status=0
out=$(as_user KemvarAgentApp --help 2>&1) || status=$?
check "--help exits 0 with the usage text" sh -c "[ $status -eq 0 ] && printf '%s' \"\$1\" | grep -q '^Usage: KemvarAgentApp'" _ "$out"

# The window: without a display it must say so and point at --headless;
# on a virtual display it must come up with what the package pulled in (Qt's
# platform plugin, fonts) and end in order on SIGTERM.
status=0
out=$(as_user KemvarAgentApp 2>&1) || status=$?
check "without a display the window refuses with status 1 and names --headless" \
    sh -c "[ $status -eq 1 ] && printf '%s' \"\$1\" | grep -q -- '--headless'" _ "$out"
if in_root sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends xvfb" \
    >"$root/tmp/xvfb-apt.log" 2>&1; then
    # Xvfb is a test tool here, not something the package needs. The signal
    # goes to the agent itself, which must end in order while its display lives.
    cat >"$root/tmp/check-window.sh" <<EOF
#!/bin/sh
cd "$home"
export XDG_RUNTIME_DIR=/tmp/runtime-$user
mkdir -p -m 700 "\$XDG_RUNTIME_DIR"
Xvfb :42 -screen 0 1280x800x24 -nolisten tcp >xvfb.log 2>&1 &
xvfb=\$!
sleep 1
DISPLAY=:42 timeout --preserve-status -s TERM $run_seconds KemvarAgentApp >window.out 2>window.err
echo \$? >window.status
kill \$xvfb
EOF
    chmod 755 "$root/tmp/check-window.sh"
    unshare --net --mount --fork -- sh -c '
        ip link set lo up &&
        mount -t proc proc "$0/proc" &&
        exec chroot "$0" runuser -u "$1" -- env -i HOME="$2" PATH=/usr/bin:/bin LANG=C.UTF-8 USER="$1" /tmp/check-window.sh
    ' "$root" "$user" "$home" || true
    touch "$root$home/window.err" "$root$home/window.status"
    sed 's/^/      ! /' "$root$home/window.err" | head -10
    check "window opens on a virtual display and ends with status 0 on SIGTERM" \
        test "$(cat "$root$home/window.status")" = 0
    check "no Qt platform plugin or font trouble in the window's messages" \
        sh -c '! grep -q -i -E "platform plugin|could not load|font" "$1"' _ "$root$home/window.err"
    rm -rf "$root$home/.config/KemvarAgentApp" "$root$home/window."* "$root$home/xvfb.log"
else
    fail "could not install xvfb in the root to try the window"
fi

# The headless agent as a new user, with nothing but the user's own broker on
# the namespace's loopback. The broker is the one apt installed as a
# recommended package, if any.
broker=0
[ -x "$root/usr/sbin/mosquitto" ] && broker=1
cat >"$root/tmp/check-run.sh" <<EOF
#!/bin/sh
# Runs inside the root as $user, with its own network namespace.
cd "$home"
if [ $broker = 1 ]; then
    printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' >broker.conf
    /usr/sbin/mosquitto -c broker.conf >broker.log 2>&1 &
    broker_pid=\$!
    sleep 0.5
fi
timeout --preserve-status -s TERM $run_seconds KemvarAgentApp --headless >agent.out 2>agent.err
echo \$? >agent.status
[ $broker = 1 ] && kill \$broker_pid
exit 0
EOF
chmod 755 "$root/tmp/check-run.sh"
kemvar_log "running the headless agent for $run_seconds s as the new user $user"
unshare --net --mount --fork -- sh -c '
    ip link set lo up &&
    mount -t proc proc "$0/proc" &&
    exec chroot "$0" runuser -u "$1" -- env -i HOME="$2" PATH=/usr/bin:/bin LANG=C.UTF-8 USER="$1" /tmp/check-run.sh
' "$root" "$user" "$home" || fail "could not start the headless run"
touch "$root$home/agent.out" "$root$home/agent.err" "$root$home/agent.status"
sed 's/^/      | /' "$root$home/agent.out" | head -40
sed 's/^/      ! /' "$root$home/agent.err" | head -10

ini=$home/.config/KemvarAgentApp/KemvarAgentApp.ini
check "SIGTERM ends the agent with status 0" test "$(cat "$root$home/agent.status")" = 0
check "logs the settings file in the user's configuration directory" \
    grep -q "\[General\] settings : $ini\$" "$root$home/agent.out"
check "settings folder exists, owned by $user, private (700)" \
    test "$(in_root stat -c '%U %a' "$home/.config/KemvarAgentApp" 2>/dev/null)" = "$user 700"
check "settings file created" test -s "$root$ini"
check "nothing written beside /usr/bin/KemvarAgentApp" test ! -e "$root/usr/bin/KemvarAgentApp.ini"
check "TCP port for HWN opened (Listen 55555 success)" grep -q '\[HwnTcp\] log : Listen 55555 success' "$root$home/agent.out"
if [ $broker = 1 ]; then
    check "connected to the broker on 127.0.0.1:1883" grep -q '\[RobotMqtt\]  : connection success' "$root$home/agent.out"
else
    fail "no mosquitto in the root: the recommended package was not installed"
fi

# Root, too, keeps its settings out of /usr/bin.
in_root env -i HOME=/root PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 \
    unshare --net -- timeout --preserve-status -s TERM 2 KemvarAgentApp --headless >"$root/tmp/root-run.out" 2>&1 || true
check "as root: settings go to /root/.config, not /usr/bin" \
    sh -c "grep -q 'settings : /root/.config/KemvarAgentApp/KemvarAgentApp.ini\$' '$root/tmp/root-run.out' && [ ! -e '$root/usr/bin/KemvarAgentApp.ini' ]"

# The systemd user unit, the way an operator enables it: boot the root as a
# container (systemd-nspawn, private network), keep the user's manager running
# (linger), and at boot run `systemctl --user enable --now kemvar-agent` as the
# user, crash the agent once, and stop it.
check_service() {
    kemvar_ensure_packages systemd-container
    kemvar_log "installing systemd and dbus-user-session in the root, then booting it"
    if ! in_root sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends systemd dbus-user-session" \
        >"$root/tmp/systemd-apt.log" 2>&1; then
        fail "could not install systemd in the root"
        tail -20 "$root/tmp/systemd-apt.log"
        return
    fi
    local uid
    uid=$(in_root id -u "$user")
    rm -rf "$root$home/.config/KemvarAgentApp"
    cat >"$root/usr/local/sbin/kemvar-service-check" <<SCRIPT
#!/bin/sh
as_user() { runuser -u $user -- env HOME=$home XDG_RUNTIME_DIR=/run/user/$uid DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus "\$@"; }
show() { as_user systemctl --user show -p ActiveState -p SubState -p NRestarts -p Result -p ExecMainStatus kemvar-agent | sed "s/^/\$1 /"; }
as_user systemctl --user enable --now kemvar-agent
echo "enable \$?"
sleep 3
show started
as_user systemctl --user kill -s KILL kemvar-agent
sleep 8
show crashed
as_user systemctl --user stop kemvar-agent
show stopped
journalctl --no-pager -o cat _SYSTEMD_USER_UNIT=kemvar-agent.service | sed 's/^/journal /'
systemctl poweroff
SCRIPT
    chmod 755 "$root/usr/local/sbin/kemvar-service-check"
    cat >"$root/etc/systemd/system/kemvar-service-check.service" <<UNIT
[Unit]
Requires=user@$uid.service
After=user@$uid.service
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/kemvar-service-check
StandardOutput=file:/root/service-check.log
[Install]
WantedBy=multi-user.target
UNIT
    mkdir -p "$root/etc/systemd/system/multi-user.target.wants" "$root/var/lib/systemd/linger"
    ln -sf /etc/systemd/system/kemvar-service-check.service "$root/etc/systemd/system/multi-user.target.wants/"
    touch "$root/var/lib/systemd/linger/$user"
    timeout 180 systemd-nspawn -q -D "$root" --boot --register=no --keep-unit --private-network \
        --console=pipe >"$root/tmp/nspawn.log" 2>&1 || true
    local log=$root/root/service-check.log
    if [ ! -s "$log" ]; then
        fail "service: the container did not run the check (systemd-nspawn log below)"
        tail -20 "$root/tmp/nspawn.log"
        return
    fi
    sed 's/^/      | /' "$log" | head -30
    check "service: systemctl --user enable --now kemvar-agent succeeds" grep -qx 'enable 0' "$log"
    check "service: the agent runs headless" \
        sh -c 'grep -qx "started ActiveState=active" "$1" && grep -qx "started SubState=running" "$1"' _ "$log"
    check "service: restarted after a crash" \
        sh -c 'grep -qx "crashed ActiveState=active" "$1" && grep -qx "crashed NRestarts=1" "$1"' _ "$log"
    check "service: stops cleanly with status 0" \
        sh -c 'grep -qx "stopped Result=success" "$1" && grep -qx "stopped ExecMainStatus=0" "$1"' _ "$log"
    check "service: uses the user's settings file" grep -q "\[General\] settings : $ini\$" "$log"
}
[ -n "$root" ] && [ -d "$root/etc" ] || { kemvar_log "no root to boot"; exit 1; }
if [ "${KEMVAR_CHECK_SERVICE:-1}" = 1 ]; then
    check_service
fi

if [ $failures -eq 0 ]; then
    kemvar_log "all checks passed"
else
    kemvar_log "$failures check(s) failed"
fi
[ $failures -eq 0 ]
