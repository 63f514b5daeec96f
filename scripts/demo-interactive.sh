#!/usr/bin/env bash
# Like scripts/demo.sh, but leaves you in a chat with the demo agent instead of
# running a scripted turn. Permission requests are asked at the terminal.
# Ctrl-C cancels a running turn; /quit or Ctrl-D leaves, and everything stops.
# With --web the chat happens in the browser instead: the script prints the
# web client's address (and opens it when there is a desktop), and Ctrl-C stops
# everything.
#
#   ./scripts/demo-interactive.sh [--dir DIR] [--no-build] [--web]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

dir="$root/.demo"
build=1
web=0
while [ $# -gt 0 ]; do
  case $1 in
    --dir) dir=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --web) web=1; shift ;;
    *) echo "usage: $0 [--dir DIR] [--no-build] [--web]" >&2; exit 2 ;;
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
url=$(stack_state web.url)
if [ "$web" = 1 ]; then
  echo "web client: $url  (Ctrl-C stops everything)"
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v xdg-open >/dev/null; then
    xdg-open "$url" >/dev/null 2>&1 || true
  fi
  trap 'exit 0' INT TERM
  while kill -0 "$STACK_SERVE_PID" 2>/dev/null; do sleep 1; done
  echo "mirn-acp serve ended" >&2
  exit 1
fi
echo "web client: $url (or run with --web to use only the browser)"
status=0
node "$root/dev/mirn-dev.mjs" client --dir "$dir" chat --bridge demo --conversation "$conv" || status=$?
exit "$status"
