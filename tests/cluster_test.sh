#!/usr/bin/env bash
# The local platform as a three-server JetStream cluster (`mirn-dev up
# --durable --cluster`) with `mirn-acp serve` on it: a turn runs, the stream's
# leader is killed, the platform keeps running on the other two servers, and
# the next turn runs and is stored.
#
#   tests/cluster_test.sh [path/to/mirn-acp]
#
# The binary defaults to $MIRN_ACP_BIN, then build/default/mirn-acp. Needs
# dev/node_modules (scripts/setup.sh). Exit status 0 when every check passed.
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

[ -x "$bin" ] || { echo "cluster_test: no mirn-acp binary at $bin" >&2; exit 1; }
[ -d "$root/dev/node_modules/nats" ] || { echo "cluster_test: dev/node_modules missing; run scripts/setup.sh" >&2; exit 1; }

work=$(mktemp -d /tmp/mirn-cluster-test.XXXXXX)
STACK_ROOT=$root STACK_DIR=$work/cfg STACK_BIN=$bin
STACK_UP_ARGS=(--durable --cluster)
# shellcheck source=../scripts/lib/stack.sh
. "$root/scripts/lib/stack.sh"

trap 'stack_test_finish cluster_test' EXIT

client() { timeout 90 node "$root/dev/mirn-dev.mjs" client --dir "$STACK_DIR" "$@"; }

# Prints "<leader> <replicas> <messages>" of the stream MIRN, as the cluster
# reports it; waits up to 30 s for a leader.
stream_info() {
  (cd "$root/dev" && timeout 60 node --input-type=module -e '
    import { connect } from "nats";
    import fs from "node:fs";
    const cfg = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
    const nc = await connect({ servers: cfg.nats_url.split(","), timeout: 5000 });
    const deadline = Date.now() + 30000;
    for (;;) {
      try {
        const jsm = await nc.jetstreamManager({ timeout: 2000 });
        const si = await jsm.streams.info("MIRN");
        if (si.cluster?.leader) {
          console.log(`${si.cluster.leader} ${si.config.num_replicas} ${si.state.messages}`);
          break;
        }
      } catch (err) {
        if (Date.now() > deadline) throw err;
      }
      if (Date.now() > deadline) throw new Error("the stream has no leader");
      await new Promise((r) => setTimeout(r, 250));
    }
    await nc.close();
  ' "$STACK_DIR/config.json")
}

stack_start || { fail=$((fail + 1)); echo "FAIL: the stack did not start" >&2; exit 1; }
check "the platform runs three nats-servers" test "$(wc -w <<<"$STACK_NATS_PID")" -eq 3
check "the session lists the three servers" \
  test "$(node -e 'console.log(require(process.argv[1]).nats_url.split(",").length)' "$STACK_DIR/config.json")" -eq 3
check "the bridge found the stream with three replicas" has "$STACK_LOG" '"stream":"MIRN","replicas":3'

client prompt --bridge demo --conversation c1 --auto-allow --timeout 30 "first question" >"$work/turn1.out" 2>&1
check "turn 1 ends with end_turn" has "$work/turn1.out" "[done] end_turn"

read -r leader replicas before < <(stream_info)
check "the stream keeps three replicas" test "${replicas:-0}" = 3
index=${leader##*-}
victim=$(cut -d' ' -f"$index" <<<"$STACK_NATS_PID")
check "the leader $leader is one of the platform's servers" test -n "$victim"
kill -KILL "$victim"
stack_wait_gone "$victim" 10
for _ in $(seq 100); do has "$STACK_DIR/platform/platform.log" "nats-server $index ended" && break; sleep 0.1; done
check "the platform notes the lost server and goes on" has "$STACK_DIR/platform/platform.log" \
  "nats-server $index ended (SIGKILL); 2 of the cluster still run"

client prompt --bridge demo --conversation c1 --auto-allow --timeout 60 "second question" >"$work/turn2.out" 2>&1
check "turn 2 ends with end_turn after the leader was lost" has "$work/turn2.out" "[done] end_turn"
check "turn 2 streams its answer" has "$work/turn2.out" 'you asked: "second question"'
read -r leader2 _ after < <(stream_info)
check "another server leads the stream ($leader2, was $leader)" test -n "$leader2" -a "$leader2" != "$leader"
check "the stream stored turn 2 ($before messages before, $after after)" test "${after:-0}" -gt "${before:-0}"

stack_stop
check "serve exits 0 on SIGTERM" test "$STACK_SERVE_STATUS" = 0
left=$(stack_leftovers)
check "no process of the stack is left (${left:-none})" test -z "$left"
