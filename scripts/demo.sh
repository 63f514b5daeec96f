#!/usr/bin/env bash
# Installs what is missing, builds, and shows the command line.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
./build/release/mirn-acp --help
