#!/usr/bin/env bash
# The package check takes its Debian mirrors from what this machine's apt
# uses, never from a host written into the project: apt-get is played here
# by a function that prints index targets as apt does.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/tools/common.sh"

failures=0
check() {
    local why=$1 expected=$2 actual=$3
    if [ "$expected" != "$actual" ]; then
        printf 'FAIL %s: expected [%s], got [%s]\n' "$why" "$expected" "$actual"
        failures=$((failures + 1))
    fi
}

targets=""
apt-get() { printf '%s' "$targets"; }

targets=$'bookworm http://mirror.test/debian/\nbookworm-updates http://mirror.test/debian/\nbookworm-security http://security.test/debian-security/\n'
check "the suite's repository, without its final slash" "http://mirror.test/debian" "$(apt_repository_for bookworm)"
check "the security suite is told apart from the release" "http://security.test/debian-security" \
    "$(apt_repository_for bookworm-security)"
check "a suite apt does not know gives nothing" "" "$(apt_repository_for trixie)"
targets=$'bookworm http://first.test/debian/\nbookworm http://second.test/debian/\n'
check "the first source apt lists wins" "http://first.test/debian" "$(apt_repository_for bookworm)"
targets=""
check "no sources at all gives nothing" "" "$(apt_repository_for bookworm)"

# No script names a fixed repository host (loopback addresses are fine).
hosts=$(grep -nE 'https?://' "$top"/tools/*.sh "$top"/run "$top"/test | grep -vE 'https?://(127\.0\.0\.1|localhost|\$)' || true)
check "no repository host written into the scripts" "" "$hosts"

[ "$failures" -eq 0 ] && echo "6 passed, 0 failed" || echo "$((6 - failures)) passed, $failures failed"
exit "$failures"
