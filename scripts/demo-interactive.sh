#!/usr/bin/env bash
# Like scripts/demo.sh, but leaves you in a chat with the demo agent instead of
# running a scripted turn. Permission requests are asked at the terminal.
# Ctrl-C cancels a running turn; /quit or Ctrl-D leaves, and everything stops.
#
#   ./scripts/demo-interactive.sh [--dir DIR] [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

dir="$root/.demo"
build=1
while [ $# -gt 0 ]; do
  case $1 in
    --dir) dir=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    *) echo "usage: $0 [--dir DIR] [--no-build]" >&2; exit 2 ;;
  esac
done
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

STACK_ROOT=$root STACK_DIR=$dir
STACK_UP_ARGS=()
# shellcheck source=lib/stack.sh
. "$root/scripts/lib/stack.sh"
stack_build "$build"

cleanup() {
  trap - EXIT
  stack_stop
  echo "stopped mirn-acp serve (status ${STACK_SERVE_STATUS:-?}) and the local platform"
}
trap cleanup EXIT

stack_start >/dev/null
# From here the chat handles Ctrl-C itself; the script must not die of it meanwhile.
trap '' INT
conv=$(stack_new_conversation 2>/dev/null)
echo "bridge demo ready; conversation $conv; bridge log $STACK_LOG"
echo "the agent writes into $dir/workspace"
status=0
node "$root/dev/mirn-dev.mjs" client --dir "$dir" chat --bridge demo --conversation "$conv" || status=$?
exit "$status"
