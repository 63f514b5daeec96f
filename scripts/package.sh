#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, builds mirn-acp
# (release) and runs cpack. Prints the path of the .deb
# (build/release/mirn-acp_<version>_<arch>.deb).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >&2
cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr >&2
cmake --build --preset release --target mirn-acp >&2
(cd build/release && cpack -G DEB >&2)
version=$(sed -n 's/^project(mirn-acp VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb="build/release/mirn-acp_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "package.sh: $deb was not made" >&2; exit 1; }
echo "$PWD/$deb"
