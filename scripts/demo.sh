#!/usr/bin/env bash
# The whole bridge on one machine, without an account: installs what is
# missing, builds mirn-acp, starts a local platform (nats-server, identity
# provider, backend), runs `mirn-acp serve` with the demo agent, creates a
# conversation and runs one scripted turn through it: a streamed answer, a
# permission request answered from the script, and the file the agent wrote.
#
#   ./scripts/demo.sh [--dir DIR] [--no-build] [--reject]
#
# DIR defaults to ./.demo; it keeps the session file, the bridge configuration,
# the logs and the workspace after the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

dir="$root/.demo"
build=1
answer=allow
while [ $# -gt 0 ]; do
  case $1 in
    --dir) dir=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --reject) answer=reject; shift ;;
    *) echo "usage: $0 [--dir DIR] [--no-build] [--reject]" >&2; exit 2 ;;
  esac
done
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

STACK_ROOT=$root STACK_DIR=$dir
STACK_UP_ARGS=()
# shellcheck source=lib/stack.sh
. "$root/scripts/lib/stack.sh"
[ "$build" = 1 ] && say "installing what is missing and building mirn-acp (release)"
stack_build "$build"

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stack_stop
  left=$(stack_leftovers)
  if [ -n "$left" ]; then
    echo "still running after the stop:" >&2
    echo "$left" >&2
    status=1
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "starting the local platform in $dir"
stack_start

say "mirn-acp serve is ready (pid $STACK_SERVE_PID, agent pid ${STACK_AGENT_PID:-?})"
mirn_dev client --dir "$dir" discover
mirn_dev client --dir "$dir" ping demo

say "creating a conversation: mirn-acp new --config-dir $dir --profile demo"
conv=$(stack_new_conversation)

answers="$dir/demo-answers.txt"
printf '# one answer per permission request\n%s\n' "$answer" >"$answers"
question="Please say hello in a file."
say "prompting the demo agent (permission answered from $answers: $answer)"
echo "you> $question"
status=0
mirn_dev client --dir "$dir" prompt --bridge demo --conversation "$conv" \
  --answers "$answers" --timeout 60 "$question" || status=$?

say "the file the agent wrote"
if [ -f "$dir/workspace/hello.txt" ]; then
  echo "$dir/workspace/hello.txt:"
  sed 's/^/  | /' "$dir/workspace/hello.txt"
else
  echo "(no $dir/workspace/hello.txt: the write was refused)"
fi

say "where things are"
echo "  bridge log          $STACK_LOG"
echo "  serve/agent stderr  $dir/logs/serve.out"
echo "  session file        $dir/config.json"
echo "  bridge profiles     $dir/mirn-acp.yaml"
echo "  platform log        $dir/platform/platform.log"
echo "  conversations       $dir/platform/conversations.json"
echo "  web client          ./scripts/demo-interactive.sh --web  (served on 127.0.0.1; this run's was $(stack_state web.url))"

say "stopping"
stack_stop
echo "mirn-acp serve exited with status $STACK_SERVE_STATUS; local platform stopped"
exit "$status"
