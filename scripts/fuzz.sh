#!/usr/bin/env bash
# Builds the libFuzzer targets and runs one: ./scripts/fuzz.sh TARGET [SECONDS]
# TARGET is a file name under fuzz/ without "_fuzz.cpp" (envelope, subject,
# agent_line, yaml_config, session_file, token_answer). New inputs go to a
# scratch corpus under build/fuzz/corpus/TARGET; a crash is written to
# build/fuzz/crash-*. Copy a crashing input into fuzz/corpus/TARGET with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: fuzz.sh TARGET [SECONDS]}
seconds=${2:-600}
# clang 16 from Debian: clang 14 cannot compile std::expected of libstdc++ 12.
# Only fuzzing needs it, so CI's setup does not install it.
if ! command -v clang++-16 >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-16-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${target}_fuzz"
work=build/fuzz/corpus/$target
mkdir -p "$work"
cd build/fuzz
exec "./fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=4096 \
  -max_len=65536 -artifact_prefix="$PWD/crash-$target-" "corpus/$target" "../../fuzz/corpus/$target"
