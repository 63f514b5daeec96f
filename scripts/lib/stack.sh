# shellcheck shell=bash
# Starts and stops the local demo stack: the local platform (nats-server,
# identity provider, backend) and `mirn-acp serve --profile demo` with the demo
# agent. Sourced by scripts/demo.sh, scripts/demo-interactive.sh and
# tests/demo_test.sh.
#
# Set before calling stack_start:
#   STACK_ROOT  the repository root
#   STACK_DIR   the configuration directory (created when missing)
#   STACK_BIN   the mirn-acp binary
#   STACK_UP_ARGS (optional array) extra arguments for `mirn-dev up`
# After stack_start: STACK_SERVE_PID, STACK_AGENT_PID, STACK_NATS_PID (every
# nats-server's, separated by spaces),
# STACK_PLATFORM_PID, STACK_LOG (the bridge's log file).

STACK_SERVE_PID=""
STACK_AGENT_PID=""
STACK_NATS_PID=""
STACK_PLATFORM_PID=""

# Installs what is missing and builds the release binary when $1 is 1, then
# sets STACK_BIN to the newest build there is (release, else default).
stack_build() {
  if [ "$1" = 1 ]; then
    "$STACK_ROOT/scripts/setup.sh"
    cmake --preset release >/dev/null
    cmake --build --preset release --target mirn-acp
  fi
  STACK_BIN="$STACK_ROOT/build/release/mirn-acp"
  [ -x "$STACK_BIN" ] || STACK_BIN="$STACK_ROOT/build/default/mirn-acp"
  [ -x "$STACK_BIN" ] || { echo "no mirn-acp binary; build it first" >&2; exit 1; }
}

mirn_dev() {
  node "$STACK_ROOT/dev/mirn-dev.mjs" "$@"
}

# Reads one member of the platform's state file, e.g. stack_state nats.pid.
stack_state() {
  node -e 'const s=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"));
           let v=s; for (const k of process.argv[2].split(".")) v=v?.[k]; console.log(v ?? "")' \
    "$STACK_DIR/platform/state.json" "$1"
}

# The process ids of the platform's nats-servers (three for a cluster).
stack_nats_pids() {
  node -e 'const n=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8")).nats;
           console.log((n.cluster ? n.cluster.map((m) => m.pid) : [n.pid]).join(" "))' \
    "$STACK_DIR/platform/state.json"
}

# Waits up to $2 seconds for the fixed string $1 in the bridge log after line $3.
stack_wait_log() {
  local text=$1 seconds=$2 after=$3 i
  for ((i = 0; i < seconds * 10; i++)); do
    if [ -f "$STACK_LOG" ] && tail -n +"$((after + 1))" "$STACK_LOG" | grep -qF -- "$text"; then
      return 0
    fi
    if [ -n "$STACK_SERVE_PID" ] && ! kill -0 "$STACK_SERVE_PID" 2>/dev/null; then
      return 1
    fi
    sleep 0.1
  done
  return 1
}

stack_start() {
  mkdir -p "$STACK_DIR/logs"
  STACK_LOG="$STACK_DIR/logs/mirn-acp.log"
  mirn_dev up --dir "$STACK_DIR" --detach "${STACK_UP_ARGS[@]}" || return 1
  STACK_PLATFORM_PID=$(stack_state pid)
  STACK_NATS_PID=$(stack_nats_pids)

  local before=0
  [ -f "$STACK_LOG" ] && before=$(wc -l <"$STACK_LOG")
  # The agent's standard error passes through serve's; keep both in one file.
  # Job control puts serve (and its agent) in a process group of its own, so a
  # Ctrl-C typed into the client reaches the client alone.
  local had_m=0
  case $- in *m*) had_m=1 ;; esac
  set -m
  "$STACK_BIN" serve --config-dir "$STACK_DIR" --profile demo >>"$STACK_DIR/logs/serve.out" 2>&1 &
  STACK_SERVE_PID=$!
  [ "$had_m" = 1 ] || set +m
  if ! stack_wait_log "mirn-acp ready" 30 "$before"; then
    echo "mirn-acp serve did not get ready; the end of $STACK_LOG and $STACK_DIR/logs/serve.out:" >&2
    tail -n 20 "$STACK_LOG" >&2 2>/dev/null
    tail -n 20 "$STACK_DIR/logs/serve.out" >&2 2>/dev/null
    return 1
  fi
  STACK_AGENT_PID=$(pgrep -P "$STACK_SERVE_PID" | head -n 1)
  return 0
}

# Prints the id of a new conversation bound to the demo bridge.
stack_new_conversation() {
  local line
  line=$("$STACK_BIN" new --config-dir "$STACK_DIR" --profile demo "$@") || return 1
  echo "$line" >&2
  # "conversation <id> bound to bridge <bridge> (profile <profile>)"
  set -- $line
  [ "$1" = conversation ] && [ -n "$2" ] || return 1
  echo "$2"
}

# Waits up to $2 seconds for process $1 to end.
stack_wait_gone() {
  local pid=$1 seconds=$2 i
  for ((i = 0; i < seconds * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# Stops serve (SIGTERM) and the platform. Sets STACK_SERVE_STATUS to serve's
# exit status (or "killed" when it had to be killed). Safe to call twice.
STACK_SERVE_STATUS=""
stack_stop() {
  if [ -n "$STACK_SERVE_PID" ]; then
    kill -TERM "$STACK_SERVE_PID" 2>/dev/null
    if stack_wait_gone "$STACK_SERVE_PID" 15; then
      wait "$STACK_SERVE_PID" 2>/dev/null
      STACK_SERVE_STATUS=$?
    else
      kill -KILL "$STACK_SERVE_PID" 2>/dev/null
      wait "$STACK_SERVE_PID" 2>/dev/null
      STACK_SERVE_STATUS=killed
    fi
    STACK_SERVE_PID=""
  fi
  if [ -n "$STACK_AGENT_PID" ] && ! stack_wait_gone "$STACK_AGENT_PID" 5; then
    kill -KILL "$STACK_AGENT_PID" 2>/dev/null
  fi
  if [ -f "$STACK_DIR/platform/state.json" ]; then
    mirn_dev down --dir "$STACK_DIR" >/dev/null
  fi
}

# Prints the processes of the stack that are still alive (none after stack_stop).
stack_leftovers() {
  local pid
  for pid in $STACK_AGENT_PID $STACK_NATS_PID $STACK_PLATFORM_PID; do
    kill -0 "$pid" 2>/dev/null && ps -o pid=,args= -p "$pid"
  done
  return 0
}

# The EXIT trap of a test script over the stack (`trap 'stack_test_finish
# NAME' EXIT`, with the script's $pass, $fail and $work): stops the stack,
# shows the logs and keeps $work when something failed, prints the tally.
stack_test_finish() {
  local status=$? name=$1
  trap - EXIT
  stack_stop
  if [ "$fail" -gt 0 ] || [ "$status" -ne 0 ]; then
    echo "--- bridge log" >&2
    tail -n 30 "$STACK_DIR/logs/mirn-acp.log" >&2 2>/dev/null
    echo "--- serve/agent stderr" >&2
    tail -n 30 "$STACK_DIR/logs/serve.out" >&2 2>/dev/null
    echo "--- platform log" >&2
    tail -n 30 "$STACK_DIR/platform/platform.log" >&2 2>/dev/null
    echo "(kept $work)" >&2
  else
    rm -rf "$work"
  fi
  [ "$status" -ne 0 ] && [ "$fail" -eq 0 ] && fail=1
  echo "$name: $pass passed, $fail failed"
  [ "$fail" -eq 0 ] && exit 0
  exit 1
}
