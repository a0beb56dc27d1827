#!/usr/bin/env bash
# Runs one fuzz target for as long as wanted:
#
#   tools/fuzz.sh TARGET [SECONDS] [libFuzzer options...]
#
# TARGET is a folder name under tests/fuzz/corpus (ini, tcp, mqtt, http);
# SECONDS defaults to 600, 0 runs until Ctrl-C. Builds build-asan/ first (the
# sanitizer configuration ./test uses). Inputs the fuzzer finds interesting
# collect in build-asan/tests/fuzz/long/TARGET and are kept between runs; a
# crash is written to build-asan/tests/fuzz/artifacts/TARGET/. The seeds in
# tests/fuzz/corpus are only read. To keep a new find as a seed, minimise it
# first, e.g. build-asan/tests/fuzz/fuzz_ini -merge=1 tests/fuzz/corpus/ini DIR.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
source tools/common.sh

if [ $# -lt 1 ] || [ ! -d "tests/fuzz/corpus/$1" ]; then
    echo "usage: tools/fuzz.sh TARGET [SECONDS] [libFuzzer options...]" >&2
    echo "targets: $(ls tests/fuzz/corpus | tr '\n' ' ')" >&2
    exit 2
fi
target=$1
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))

kemvar_ensure_packages
kemvar_sanitizer_env
kemvar_build_sanitized build-asan

fuzz_dir=build-asan/tests/fuzz
work=$fuzz_dir/long/$target
artifacts=$fuzz_dir/artifacts/$target
mkdir -p "$work" "$artifacts"
kemvar_log "fuzzing $target for ${seconds}s (0 = until stopped); finds in $work"
exec "$fuzz_dir/fuzz_$target" "$work" "tests/fuzz/corpus/$target" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$@"
