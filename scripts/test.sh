#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build's
# suite, the Debian package installed and checked, the concurrency tests under
# the thread sanitizer, and the suite again under the address and
# undefined-behaviour sanitizers.
#
# The tests mostly wait on processes and clocks, so each build after the
# first runs (at a lower priority) while the tests of the ones before run.
# MIRN_TEST_QUICK=1 runs the normal build and its suite only.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

logs=build/test-logs
mkdir -p "$logs"
started=$(date +%s)
step() { echo "== $1 (+$(($(date +%s) - started))s)"; }

# What the tests ran on: every file of the working tree that git tracks or
# would track, and the test-only settings. A step that passed on exactly this
# is not run again (MIRN_TEST_FORCE=1 runs every step).
inputs_hash() {
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { date +%s%N; return; }
  {
    git ls-files -z -c -o --exclude-standard | xargs -0 sha256sum 2>/dev/null || true
    env | grep -E '^(MIRN_|ASAN_|UBSAN_|TSAN_)' | sort || true
  } | sha256sum | cut -d' ' -f1
}
inputs=$(inputs_hash)
passed_before() { [ "${MIRN_TEST_FORCE:-}" != "1" ] && [ "$(cat "$logs/$1.passed" 2>/dev/null)" = "$inputs" ]; }

# Runs "$@" in the background, its output to $logs/<name>.log, unless it
# passed before on the same inputs. Each runs in a process group of its own,
# so that a failure or an interrupt stops every step still running, with
# everything the step started.
set -m
declare -A pids=()
stop_steps() {
  for pid in "${pids[@]}"; do
    [ -n "$pid" ] && kill -TERM -- "-$pid" 2>/dev/null || true
  done
}
trap stop_steps EXIT
background() {
  local name=$1
  shift
  if passed_before "$name"; then
    step "$name: passed before on these very files; not run again"
    pids[$name]=""
    return
  fi
  rm -f "$logs/$name.passed"
  ("$@") >"$logs/$name.log" 2>&1 &
  pids[$name]=$!
  step "$name: started"
}
# Waits for the named background steps; prints the log of each that failed.
failed=0
finish() {
  for name in "$@"; do
    [ -n "${pids[$name]}" ] || continue
    local pid=${pids[$name]}
    pids[$name]=""
    if wait "$pid"; then
      step "$name: passed"
      echo "$inputs" >"$logs/$name.passed"
    else
      step "$name: FAILED"
      cat "$logs/$name.log"
      failed=1
    fi
  done
  [ "$failed" -eq 0 ] || exit 1
}
build() { nice -n 10 cmake --build --preset "$@"; }

step "format"
./scripts/check-format.sh

step "default: build"
cmake --preset default >/dev/null
build default

if [ "${MIRN_TEST_QUICK:-}" = "1" ]; then
  step "default: test"
  ctest --preset default
  exit 0
fi

background default-test ctest --preset default

# The thread-sanitizer run goes first: its end-to-end binary is the longest
# step (its tests run one after another in each shard, and mostly wait), so
# it starts as soon as its build is done, in four shards, while the
# address-sanitizer preset builds beside it.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
step "tsan: build"
cmake --preset tsan >/dev/null
build tsan --target mirn-acp internal_agent_test common_natsbus_test e2e_test
tsan() {
  MIRN_ACP_BIN="$PWD/build/tsan/mirn-acp" MIRN_SOURCE_DIR="$PWD" "$@" --gtest_brief=1
}
tsan_shards=4
e2e_shard() { GTEST_TOTAL_SHARDS=$tsan_shards GTEST_SHARD_INDEX=$1 tsan build/tsan/tests/e2e_test; }
background tsan-agent tsan build/tsan/internal_agent_test
background tsan-natsbus tsan build/tsan/common_natsbus_test
for ((i = 0; i < tsan_shards; i++)); do background "tsan-e2e-$i" e2e_shard "$i"; done

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
step "asan: build"
cmake --preset asan >/dev/null
build asan
background asan-test ctest --preset asan

# The Debian package, installed on this machine and run against the demo's
# local platform. It is built last, beside the address-sanitizer suite,
# which mostly waits and leaves a core to spare.
package() {
  local deb
  deb=$(nice -n 10 ./scripts/package.sh)
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --reinstall "$deb"
  tests/package_test.sh /usr/bin/mirn-acp
}
background package package
finish default-test tsan-agent tsan-natsbus
for ((i = 0; i < tsan_shards; i++)); do finish "tsan-e2e-$i"; done
finish asan-test package
step "done"
