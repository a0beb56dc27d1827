#!/usr/bin/env bash
# Builds the Debian package: a Release build in build-package/ (no tests),
# then CPack. Prints the path of the .deb on standard output.
#   tools/package.sh            # or ./run --package
# Install it with: sudo apt-get install ./build-package/kemvar-agent_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
source tools/common.sh

dir=build-package
kemvar_ensure_packages
if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX=/usr \
        -DBUILD_TESTING=OFF \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
fi
cmake --build "$dir" -j2 >&2
# Only the .deb we make now, not one left over from an older version.
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >&2)
deb=$(ls "$dir"/*.deb)
kemvar_log "package: $deb"
readlink -f "$deb"
