#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build,
# the whole suite again under the address and undefined-behaviour
# sanitizers, and the concurrency-heavy tests under the thread sanitizer.
# MIRN_TEST_QUICK=1 runs the normal build only.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

step() { echo "== $1 ($(date +%T))"; }

step "format"
./scripts/check-format.sh

step "default: build"
cmake --preset default
cmake --build --preset default
step "default: test"
ctest --preset default

if [ "${MIRN_TEST_QUICK:-}" = "1" ]; then
  exit 0
fi

# The Debian package, installed on this machine and run against the demo's
# local platform.
step "package: build, install, doctor"
deb=$(./scripts/package.sh)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --reinstall "$deb"
tests/package_test.sh /usr/bin/mirn-acp

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
step "asan: build"
cmake --preset asan
cmake --build --preset asan
step "asan: test"
ctest --preset asan

# The thread-sanitizer run: the concurrency-heavy test binaries, run directly
# (each runs all of its tests in one process).
tsan_tests=(internal_agent_test common_natsbus_test tests/e2e_test)
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
step "tsan: build"
cmake --preset tsan
cmake --build --preset tsan --target mirn-acp $(for t in "${tsan_tests[@]}"; do basename "$t"; done)
step "tsan: test"
for t in "${tsan_tests[@]}"; do
  MIRN_ACP_BIN="$PWD/build/tsan/mirn-acp" MIRN_SOURCE_DIR="$PWD" "build/tsan/$t" --gtest_brief=1
done
step "done"
