#!/usr/bin/env bash
# The demo path end to end, with real parts: nats-server, the local identity
# provider and backend, `mirn-acp serve` running the demo agent (official ACP
# SDK), `mirn-acp new`, and the terminal client speaking on the bus.
#
#   tests/demo_test.sh [path/to/mirn-acp]
#
# The binary defaults to $MIRN_ACP_BIN, then build/default/mirn-acp. Needs
# dev/node_modules (scripts/setup.sh). Exit status 0 when every check passed.
# Access tokens live 5 seconds, so every token the bridge uses is refreshed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${MIRN_ACP_BIN:-$root/build/default/mirn-acp}}

fail=0
pass=0
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL: $what" >&2
  fi
}
has() { grep -qF -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }

[ -x "$bin" ] || { echo "demo_test: no mirn-acp binary at $bin" >&2; exit 1; }
[ -d "$root/dev/node_modules/nats" ] || { echo "demo_test: dev/node_modules missing; run scripts/setup.sh" >&2; exit 1; }

work=$(mktemp -d /tmp/mirn-demo-test.XXXXXX)
STACK_ROOT=$root STACK_DIR=$work/cfg STACK_BIN=$bin
STACK_UP_ARGS=(--token-ttl 5)
# shellcheck source=../scripts/lib/stack.sh
. "$root/scripts/lib/stack.sh"

trap 'stack_test_finish demo_test' EXIT

client() { timeout 60 node "$root/dev/mirn-dev.mjs" client --dir "$STACK_DIR" "$@"; }

stack_start || { fail=$((fail + 1)); echo "FAIL: the stack did not start" >&2; exit 1; }
ws=$STACK_DIR/workspace
first_token=$(node -e 'console.log(require(process.argv[1]).access_token)' "$STACK_DIR/config.json")

# --- ping, discover and the bridge's first conversation
client ping demo >"$work/ping.out"
check "ping answers with the profile" has "$work/ping.out" "bridge demo is up (profile demo)"
client discover >"$work/discover.out"
check "discover lists the demo bridge with its agent and cwd" \
  grep -qE "^bridge demo  profile demo .*agent node  cwd $ws\$" "$work/discover.out"
check "serve created the bridge's first conversation" has "$STACK_LOG" "created this bridge's first conversation"

# --- mirn-acp new
conv=$(stack_new_conversation 2>/dev/null)
check "mirn-acp new prints a conversation id" test -n "$conv"
client conversations >"$work/conversations.out"
check "the new conversation is in the backend, bound to bridge demo" \
  grep -qE "^$conv  type acp  bridge demo" "$work/conversations.out"
check "the backend holds two conversations for the bridge" \
  test "$(grep -c 'type acp  bridge demo' "$work/conversations.out")" -eq 2

# --- turn 1: a new agent session, permission allowed, the file written
echo allow >"$work/allow.txt"
client prompt --bridge demo --conversation "$conv" --answers "$work/allow.txt" --timeout 30 \
  --session-file "$work/session.txt" "first question" >"$work/turn1.out" 2>&1
check "turn 1 ends with end_turn (exit 0)" test $? -eq 0
t1=$work/turn1.out
check "turn 1 streams the answer" has "$t1" "Hello! I'm the mirn-acp demo agent and you asked: \"first question\"."
check "turn 1 reports the tool start" has "$t1" "[tool] Write hello.txt (edit) started"
check "turn 1 shows the permission request" has "$t1" "[permission] Write hello.txt (edit)"
check "turn 1 shows the diff of a new file" has "$t1" "diff $ws/hello.txt (new file)"
check "turn 1 shows the new text" has "$t1" "+ You asked: first question"
check "turn 1 offers both options" has "$t1" "[2] Skip this write (reject_once, id reject)"
check "turn 1 answers from the script" has "$t1" "-> Allow this write [allow] (script: allow)"
check "turn 1 reports the tool completed" has "$t1" "[tool] Write hello.txt completed"
check "turn 1 reports usage and cost" grep -qE '^\[usage\] context [0-9]+/200000 tokens, cost \$0.0042$' "$t1"
check "turn 1 starts an agent session in the workspace" grep -qE "^\[session\] started demo-.* in $ws\$" "$t1"
check "turn 1 ends with end_turn" has "$t1" "[done] end_turn"
check "turn 1: result answer equals the streamed chunks, bearer on every message" lacks "$t1" "warning:"
check "turn 1 wrote hello.txt" grep -qx "You asked: first question" "$ws/hello.txt"
session=$(cat "$work/session.txt" 2>/dev/null)
check "turn 1 session id saved" test -n "$session"

# --- turn 2: the same agent session, permission refused, the file untouched
cp "$ws/hello.txt" "$work/hello.before"
echo reject >"$work/reject.txt"
client prompt --bridge demo --conversation "$conv" --session "$session" --answers "$work/reject.txt" \
  --timeout 30 "second question" >"$work/turn2.out" 2>&1
check "turn 2 exits 0" test $? -eq 0
t2=$work/turn2.out
check "turn 2 resumes the session (no session_started)" lacks "$t2" "[session] started"
check "turn 2 diff shows the old line removed" has "$t2" "- You asked: first question"
check "turn 2 diff shows the new line added" has "$t2" "+ You asked: second question"
check "turn 2 answers reject" has "$t2" "-> Skip this write [reject] (script: reject)"
check "turn 2 reports the tool failed" has "$t2" "[tool] Write hello.txt failed"
check "turn 2 streams the refusal" has "$t2" "Okay, I left hello.txt alone."
check "turn 2 ends with end_turn" has "$t2" "[done] end_turn"
check "turn 2 has no warnings" lacks "$t2" "warning:"
check "turn 2 left hello.txt unchanged" cmp -s "$ws/hello.txt" "$work/hello.before"

# --- turn 3: cancelled with Ctrl-C while the permission request waits
mkfifo "$work/stdin"
exec 7<>"$work/stdin" # held open so the client waits for an answer that never comes
(
  trap - INT
  exec timeout 60 node "$root/dev/mirn-dev.mjs" client --dir "$STACK_DIR" prompt --bridge demo \
    --conversation "$conv" --session "$session" --timeout 30 "third question" <&7 >"$work/turn3.out" 2>&1
) &
cpid=$!
for _ in $(seq 100); do grep -qF "choose [" "$work/turn3.out" 2>/dev/null && break; sleep 0.1; done
check "turn 3 asks at the terminal" has "$work/turn3.out" "choose [1-2, option id, c = cancel]"
pkill -INT -P "$cpid" -f mirn-dev.mjs 2>/dev/null || kill -INT "$cpid"
for _ in $(seq 100); do kill -0 "$cpid" 2>/dev/null || break; sleep 0.1; done
wait "$cpid"
check "turn 3 client exits 0 after the cancel" test $? -eq 0
exec 7>&-
t3=$work/turn3.out
check "turn 3 sends the cancel" has "$t3" "^C cancelling the turn"
check "turn 3 withdraws the permission request" has "$t3" "-> cancelled (turn cancelled)"
check "turn 3 ends with stop reason cancelled" has "$t3" "[done] cancelled"
check "turn 3 left hello.txt unchanged" cmp -s "$ws/hello.txt" "$work/hello.before"

# --- a turn that fails: its working directory cannot be made
client prompt --bridge demo --conversation "$conv" --cwd /proc/no-such-dir/ws --auto-allow \
  --timeout 30 "fourth question" >"$work/turn4.out" 2>&1
check "a failed turn exits 1" test $? -eq 1
check "a failed turn prints the bridge's error" grep -qE '^\[error\] .*working directory /proc/no-such-dir/ws' "$work/turn4.out"

# --- chat: everything the agent shows, and the controls, in the terminal client
mkfifo "$work/chat.in"
exec 8<>"$work/chat.in"
timeout 120 node "$root/dev/mirn-dev.mjs" client --dir "$STACK_DIR" chat --bridge demo --conversation chat1 \
  --auto-allow --timeout 30 <&8 >"$work/chat.out" 2>&1 &
chat_pid=$!
chat=$work/chat.out
count() { grep -oF -- "$2" "$1" 2>/dev/null | wc -l; }
# chat_say LINE TEXT N: types LINE at the client's next "you> ", then waits
# until TEXT is in its output N times.
chat_said=0
chat_say() {
  chat_said=$((chat_said + 1))
  for _ in $(seq 300); do [ "$(count "$chat" "you> ")" -ge "$chat_said" ] && break; sleep 0.1; done
  echo "$1" >&8
  for _ in $(seq 300); do [ "$(count "$chat" "$2")" -ge "$3" ] && return 0; sleep 0.1; done
  echo "chat: no \"$2\" (x$3) after \"$1\"" >&2
  return 1
}
chat_say "hello from chat" "[done] end_turn" 1
check "chat shows the agent's thought" has "$chat" "[thought]"
check "chat shows the plan" has "$chat" "[x] Read hello.txt"
check "chat shows the session's modes" has "$chat" "[mode] default (modes: default, plan)"
check "chat shows the model option" has "$chat" "[config] model=demo-small"
check "chat shows the slash commands" has "$chat" "[commands] /hello /explain"
check "chat shows the session title" has "$chat" "[title] hello from chat"
chat_say "/mode plan" "[mode] plan" 1
chat_say "/model demo-large" "[model] demo-large" 1
chat_say "what would you do" "[done] end_turn" 2
check "chat: the plan mode holds" has "$chat" "In plan mode I only say what I would do"
chat_say "/sessions" "  hello from chat  $ws" 1
chat_sid=$(grep -oE "^demo-[0-9a-f-]+  hello from chat" "$chat" | head -1 | cut -d' ' -f1)
check "chat lists the agent's sessions" test -n "$chat_sid"
chat_say "/mode default" "[mode] default" 2
chat_say "/attach $root/docs/web-client.png" "[attach]" 1
chat_say "look at this" "[done] end_turn" 3
check "chat sends the image" has "$chat" "(I got 1 attachment.)"
check "chat: the model changed" has "$chat" "Speaking as the large demo model"
chat_say "/open $chat_sid" "[session] opened $chat_sid" 1
check "chat shows the opened session's history" grep -qF "[you]
hello from chat" "$chat"
echo /quit >&8
wait "$chat_pid"
check "chat exits 0" test $? -eq 0
exec 8>&-
check "chat has no warnings" lacks "$chat" "warning:"
check "chat has no errors" lacks "$chat" "[error]"

# --- a bridge that is not there
client ping nobody >"$work/ping2.out"
check "ping of an unknown bridge fails" test $? -eq 1
check "ping of an unknown bridge says why" has "$work/ping2.out" "no bridge subscribed on mirn.acp.dev-user.nobody.ping"

# --- tokens: the 5-second access token was refreshed and written back
last_token=$(node -e 'console.log(require(process.argv[1]).access_token)' "$STACK_DIR/config.json")
check "the bridge refreshed the access token in config.json" test "$first_token" != "$last_token"
check "the identity provider served refreshes" has "$STACK_DIR/platform/platform.log" "idp: refreshed tokens for client mirn-dev-cli"
check "config.json stays private" test "$(stat -c %a "$STACK_DIR/config.json")" = 600

# --- clean stop: serve exits 0 on SIGTERM, nothing is left running
stack_stop
check "serve exits 0 on SIGTERM" test "$STACK_SERVE_STATUS" = 0
check "serve logs its shutdown" has "$STACK_LOG" "shutting down"
left=$(stack_leftovers)
check "no process of the stack is left (${left:-none})" test -z "$left"
