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
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${target}_fuzz"
work=build/fuzz/corpus/$target
mkdir -p "$work"
cd build/fuzz
exec "./fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=4096 \
  -max_len=65536 -artifact_prefix="$PWD/crash-$target-" "corpus/$target" "../../fuzz/corpus/$target"
