# Shared by ./run, ./test and the bench: install what is missing, configure, build.
# Sourced, not run.

KEMVAR_PACKAGES=(
    build-essential cmake ninja-build pkg-config ccache
    qt6-base-dev qt6-httpserver-dev qt6-websockets-dev libgl-dev
    libmosquitto-dev mosquitto mosquitto-clients
    libjsoncpp-dev libcurl4-openssl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    openssl ca-certificates python3 curl
    fonts-noto-cjk xvfb xauth xdotool imagemagick
    clang libclang-rt-14-dev
)

kemvar_log() { printf '[%s] %s\n' "$(basename "$0")" "$*" >&2; }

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
