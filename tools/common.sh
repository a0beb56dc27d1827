# Shared by ./run, ./test and the bench: install what is missing, configure, build.
# Sourced, not run.

KEMVAR_PACKAGES=(
    build-essential cmake ninja-build pkg-config ccache
    qt6-base-dev qt6-httpserver-dev qt6-websockets-dev libgl-dev
    libmosquitto-dev mosquitto mosquitto-clients rabbitmq-server
    libjsoncpp-dev libcurl4-openssl-dev prometheus-cpp-dev libsqlite3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    openssl ca-certificates python3 curl
    fonts-noto-cjk xvfb xauth xdotool imagemagick
    clang libclang-rt-14-dev
)

kemvar_log() { printf '[%s] %s\n' "$(basename "$0")" "$*" >&2; }

# Prints the repository this machine's apt fetches RELEASE (a suite such as
# bookworm-security) from, as apt itself reads its sources in either format,
# or nothing when apt knows no such suite.
apt_repository_for() {
    apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 2>/dev/null |
        awk -v release="$1" '$1 == release { sub(/\/$/, "", $2); print $2; exit }'
}

# A loopback TCP port that is free at the moment of asking.
kemvar_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Whether something listens on loopback port $1.
kemvar_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# kemvar_start_broker DIR PORT [LINE...]: a private mosquitto on loopback port
# PORT (anonymous, nothing kept, Nagle's algorithm off so that its own
# acknowledgements are not held back) with any further configuration LINEs;
# its files in DIR. Adds its process to the caller's `pids` array and waits
# until it listens.
kemvar_start_broker() {
    local dir=$1 port=$2 _
    shift 2
    {
        printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n' "$port"
        printf 'log_dest stderr\nlog_type error\nlog_type warning\n'
        [ $# -eq 0 ] || printf '%s\n' "$@"
    } >"$dir/mosquitto.conf"
    mosquitto -c "$dir/mosquitto.conf" 2>"$dir/mosquitto.log" &
    pids+=($!)
    for _ in $(seq 100); do kemvar_port_open "$port" && return 0; sleep 0.05; done
    kemvar_log "the MQTT broker did not start; see $dir/mosquitto.log"
    return 1
}

# kemvar_start_hwn_simulator DIR [OPTION...]: the HWN simulator on free
# loopback ports, with a CA made for the run in DIR/certs and its output in
# DIR. Adds its process to the caller's `pids` array, waits until it is ready,
# sets `hwn_https_port` and `hwn_control_port`, and exports SSL_CERT_FILE
# naming its CA.
kemvar_start_hwn_simulator() {
    local dir=$1 ready _
    shift
    python3 tools/hwn_simulator.py --port 0 --control-port 0 --cert-dir "$dir/certs" "$@" \
        >"$dir/simulator.out" 2>"$dir/simulator.log" &
    pids+=($!)
    for _ in $(seq 100); do grep -q '^READY' "$dir/simulator.out" 2>/dev/null && break; sleep 0.1; done
    if ! ready=$(grep '^READY' "$dir/simulator.out"); then
        kemvar_log "the HWN simulator did not start; see $dir/simulator.log"
        return 1
    fi
    hwn_https_port=$(sed -n 's/.*https_port=\([0-9]*\).*/\1/p' <<<"$ready")
    hwn_control_port=$(sed -n 's/.*control_port=\([0-9]*\).*/\1/p' <<<"$ready")
    SSL_CERT_FILE=$(sed -n 's/.*ca=\([^ ]*\).*/\1/p' <<<"$ready")
    export SSL_CERT_FILE
}

# kemvar_write_bench_settings DIR MQTT_PORT HWN_URL TCP_PORT: the INI file (UTF-8, CR LF) of an
# agent the bench measures, in DIR: its links on loopback and all 99 pos-to-poi slots filled.
kemvar_write_bench_settings() {
    local dir=$1 n
    mkdir -p "$dir"
    {
        printf '[HwnTcpService]\r\nip=127.0.0.1\r\nport=%s\r\nouterIp=127.0.0.1\r\nouterPort=%s\r\n' "$4" "$4"
        printf '[HwnHttpService]\r\nhost=%s\r\ncompId=727\r\ncompPw=727\r\nyykId=29366121\r\n' "$3"
        printf 'platformId=KEMVAR\r\n'
        printf '[RobotMqttService]\r\nip=127.0.0.1\r\nport=%s\r\nreconnect-sec=60\r\n' "$2"
        printf '[startService]\r\nreconnect=60\r\n'
        printf '[pos-to-poi]\r\n'
        for n in $(seq -w 1 99); do printf 'pos%s=TR%s;POI_CHAIR_%s\r\n' "$n" "$n" "$n"; done
    } >"$dir/KemvarAgentApp.ini"
}

# kemvar_prepare_agent DIR: installs what is missing and builds the executable
# in DIR, unless the caller runs against a tree built already
# (KEMVAR_PREBUILT=1, as the test suite does).
kemvar_prepare_agent() {
    local build=$1
    [ -n "${KEMVAR_PREBUILT:-}" ] && return 0
    kemvar_ensure_packages
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
    fi
    cmake --build "$build" --target KemvarAgentApp -j"${KEMVAR_JOBS:-2}" >/dev/null
}

# kemvar_start_xvfb DIR: a private X server on a display number it picks
# itself, its files in DIR; exports DISPLAY for it and adds its process to the
# caller's `pids` array, which the caller's cleanup stops.
kemvar_start_xvfb() {
    local dir=$1
    Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
    [ -s "$dir/display" ] || { kemvar_log "Xvfb did not start; see $dir/xvfb.log"; cat "$dir/xvfb.log" >&2; return 1; }
    export DISPLAY=":$(head -n1 "$dir/display")"
    unset WAYLAND_DISPLAY QT_QPA_PLATFORM
}

# Installs the Debian packages that are not installed yet (one apt-get call).
kemvar_ensure_packages() {
    local missing=()
    local p
    for p in "${KEMVAR_PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    kemvar_log "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# kemvar_build DIR [cmake options...]: configures once, then builds incrementally.
kemvar_build() {
    local dir=$1
    shift
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
    fi
    cmake --build "$dir" -j"$(nproc)"
}

# kemvar_build_bench_tree DIR [TARGET...]: the release tree that bench/run and
# bench/trace-path measure, with the bench's programs, configured the same
# way by both (they share DIR); the build's output goes to DIR/bench-build.log
# and its tail to the terminal when it fails.
kemvar_build_bench_tree() {
    local dir=$1 targets=()
    shift
    [ $# -eq 0 ] || targets=(--target "$@")
    cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF -DKEMVAR_BUILD_BENCH=ON >/dev/null
    cmake --build "$dir" -j2 "${targets[@]}" >"$dir/bench-build.log" 2>&1 || {
        tail -40 "$dir/bench-build.log" >&2
        return 1
    }
}

# kemvar_build_sanitized DIR: the second configuration that ./test and
# tools/fuzz.sh use: clang with AddressSanitizer, UndefinedBehaviorSanitizer
# and the libFuzzer targets. The window is built too: its tests run on Qt's
# offscreen platform (Qt itself is not instrumented; see tools/lsan.supp).
kemvar_build_sanitized() {
    kemvar_build "$1" -DCMAKE_CXX_COMPILER=clang++ -DKEMVAR_SANITIZE=ON -DKEMVAR_FUZZ=ON
}

# Sanitizer settings under which any report fails the process that made it.
#
# intercept_tls_get_addr=0: the runtime of clang 14 takes a block of dynamic
# thread-local storage whose address ends in a certain page offset for one
# with the header of glibc before 2.25 and reads the two words before it as
# its bounds. A block allocated there by chance (the window process loads many
# libraries with such storage) makes the leak check's tracer fault at exit,
# and the process ends with "LeakSanitizer has encountered a fatal error"
# without any leak. Later runtimes (LLVM 17) no longer guess.
kemvar_sanitizer_env() {
    local top
    top=$(pwd)
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    export LSAN_OPTIONS="suppressions=$top/tools/lsan.supp:print_suppressions=0"
}
