#!/usr/bin/env python3
"""An ACP agent that misbehaves on purpose, for the bridge's fault tests.

It speaks just enough of the protocol (initialize, session/new, session/load
refused, session/prompt, session/cancel, session/close) and runs the prompt
text as a script, one command per line, before answering the prompt with
stopReason end_turn (unknown commands are skipped):

  say TEXT          one agent_message_chunk holding TEXT
  stream N MS       N chunks "c0,", "c1,", ... with MS milliseconds between
  junk              a line that is not JSON
  badutf8           a raw line of invalid UTF-8, then a chunk whose text holds
                    invalid UTF-8 bytes ("bad:<ff fe>!")
  huge MIB          one line of MIB mebibytes (a notification of an unknown method)
  deep MIB          one line of MIB mebibytes whose params nest arrays as deep as
                    that allows (a session/update notification)
  unknown           a notification and a request of methods the client lacks
  stray             answers to request ids the client never sent
  crash             exit at once, mid-turn
  orphan PIDFILE    start a child in a new session that keeps this agent's
                    standard input and output open without using them (its
                    standard error goes to /dev/null) and append its pid to
                    PIDFILE; the child ends by itself once the agent's parent is
                    gone (or after 600 s)
  exit              exit at once with status 0, mid-turn
  slow              wait until session/cancel for this session, then answer
                    the prompt with stopReason cancelled
  permflood N       send N session/request_permission requests at once, then
                    wait (at most 120 s) for every answer and say
                    "perm:selected=A,cancelled=B,error=C,missing=D"
  permflood N nowait
                    send them and go on at once: the prompt may end first
  permwait          wait (at most 120 s) for the answers to every permission
                    request sent so far and say the counts as permflood does
  readmany PATH N   send N fs/read_text_file requests for PATH at once, then
                    wait (at most 580 s) for every answer and say
                    "reads:" followed by one comma-separated entry per request,
                    in request order: the content's length, "error" or "missing"
  deaf              say "deaf", then never read standard input again and never
                    answer; the agent ends when its parent is gone

Requests and notifications that arrive while a command waits are kept and
served afterwards, in order.

Environment:
  ROUGH_AGENT_LOG=path     append one JSON line per start: {"argv": [...], "t": seconds}
  ROUGH_AGENT_PIDS=path    append this process's pid, one line per start
  ROUGH_AGENT_ONCE=path    when the file exists, exit at start (status 3); else create
                           it and serve: every start after the first crashes at once
  ROUGH_AGENT_SILENT_INIT=path
                           when the file exists, read standard input but never answer
                           initialize; else create it and serve: every start after the
                           first is silent at the handshake
"""
import json
import os
import select
import subprocess
import sys
import time

out = sys.stdout.buffer
PARENT = os.getppid()

# A child that outlives the agent in a session of its own and keeps the
# agent's standard input and output open; it ends once the agent's parent is
# gone.
ORPHAN = """
import os, sys, time
parent = int(sys.argv[1])
end = time.time() + 600
while time.time() < end:
    try:
        os.kill(parent, 0)
    except ProcessLookupError:
        break
    time.sleep(0.2)
"""


class Reader:
    """Lines of standard input, read straight from the descriptor so a wait
    can have a deadline; requests that arrive while a command waits for
    something else are kept for the main loop, and every answer to one of
    our requests is kept by its id."""

    def __init__(self):
        self.buf = bytearray()
        self.scanned = 0
        self.eof = False
        self.kept = []
        self.responses = {}

    def line(self, deadline=None):
        """The next line without its newline; None at the end of input or
        once the deadline passed."""
        while True:
            nl = self.buf.find(b"\n", self.scanned)
            if nl >= 0:
                line = bytes(self.buf[:nl])
                del self.buf[:nl + 1]
                self.scanned = 0
                return line
            self.scanned = len(self.buf)
            if self.eof:
                return None
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([0], [], [], left)[0]:
                    return None
            data = os.read(0, 1 << 20)
            if not data:
                self.eof = True
            self.buf += data

    def message(self, deadline=None):
        """The next JSON message; None at the end of input or the deadline."""
        while True:
            line = self.line(deadline)
            if line is None:
                return None
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if isinstance(msg, dict):
                if "method" not in msg and isinstance(msg.get("id"), str):
                    self.responses[msg["id"]] = msg
                return msg

    def next_kept_or_message(self):
        if self.kept:
            return self.kept.pop(0)
        return self.message()

    def answers(self, ids, deadline):
        """Waits for the answers to the request ids `ids`; returns id -> answer
        for those that came before the deadline. Other requests are kept."""
        left = set(ids) - self.responses.keys()
        while left:
            msg = self.message(deadline)
            if msg is None:
                break
            if "method" in msg:
                self.kept.append(msg)
            else:
                left.discard(msg.get("id"))
        return {i: self.responses[i] for i in ids if i in self.responses}


reader = Reader()


def send(obj):
    out.write(json.dumps(obj).encode() + b"\n")
    out.flush()


def raw(data):
    out.write(data + b"\n")
    out.flush()


def chunk(session, text):
    send({"jsonrpc": "2.0", "method": "session/update",
          "params": {"sessionId": session,
                     "update": {"sessionUpdate": "agent_message_chunk",
                                "content": {"type": "text", "text": text}}}})


def orphan(path):
    child = subprocess.Popen([sys.executable, "-c", ORPHAN, str(PARENT)],
                             stderr=subprocess.DEVNULL, start_new_session=True, close_fds=True)
    with open(path, "a") as f:
        f.write("%d\n" % child.pid)


def wait_cancel(session):
    """Waits until session/cancel names `session`; other messages are kept."""
    while True:
        msg = reader.message()
        if msg is None:
            sys.exit(0)
        if msg.get("method") == "session/cancel" and (msg.get("params") or {}).get("sessionId") == session:
            return
        if "method" in msg:
            reader.kept.append(msg)


flooded = []  # the ids of every permission request sent


def permflood(session, n, wait):
    first = len(flooded)
    ids = ["perm-%d" % i for i in range(first, first + n)]
    flooded.extend(ids)
    for i, rid in enumerate(ids, first):
        send({"jsonrpc": "2.0", "id": rid, "method": "session/request_permission",
              "params": {"sessionId": session,
                         "toolCall": {"toolCallId": "flood-%d" % i, "title": "Flood %d" % i, "kind": "edit"},
                         "options": [{"optionId": "allow", "name": "Allow", "kind": "allow_once"},
                                     {"optionId": "deny", "name": "Deny", "kind": "reject_once"}]}})
    if wait:
        permcounts(session, ids)


def permcounts(session, ids):
    got = reader.answers(ids, time.monotonic() + 120)
    counts = {"selected": 0, "cancelled": 0, "error": 0}
    for msg in got.values():
        if "error" in msg:
            counts["error"] += 1
        else:
            outcome = ((msg.get("result") or {}).get("outcome") or {}).get("outcome")
            counts["selected" if outcome == "selected" else "cancelled"] += 1
    chunk(session, "perm:selected=%d,cancelled=%d,error=%d,missing=%d"
          % (counts["selected"], counts["cancelled"], counts["error"], len(ids) - len(got)))


def readmany(session, path, n):
    ids = ["read-%d" % i for i in range(n)]
    for rid in ids:
        send({"jsonrpc": "2.0", "id": rid, "method": "fs/read_text_file",
              "params": {"sessionId": session, "path": path}})
    got = reader.answers(ids, time.monotonic() + 580)
    entries = []
    for rid in ids:
        msg = got.get(rid)
        if msg is None:
            entries.append("missing")
        elif "error" in msg:
            entries.append("error")
        else:
            entries.append(str(len((msg.get("result") or {}).get("content", ""))))
    chunk(session, "reads:" + ",".join(entries))


def deaf(session):
    chunk(session, "deaf")
    while os.getppid() == PARENT:
        time.sleep(0.2)
    os._exit(0)


def run_script(session, text):
    """Runs the prompt's commands; returns the stopReason."""
    for line in text.split("\n"):
        cmd, _, rest = line.partition(" ")
        if cmd == "say":
            chunk(session, rest)
        elif cmd == "stream":
            n, ms = rest.split()
            for i in range(int(n)):
                chunk(session, "c%d," % i)
                time.sleep(int(ms) / 1000.0)
        elif cmd == "junk":
            raw(b"this is not JSON {")
        elif cmd == "badutf8":
            raw(b"\xff\xfe\xfd not utf-8 at all \xc3")
            body = json.dumps({"jsonrpc": "2.0", "method": "session/update",
                               "params": {"sessionId": session,
                                          "update": {"sessionUpdate": "agent_message_chunk",
                                                     "content": {"type": "text", "text": "bad:@@!"}}}})
            raw(body.encode().replace(b"@@", b"\xff\xfe"))
        elif cmd == "huge":
            pad = b"a" * (int(rest) * 1024 * 1024)
            raw(b'{"jsonrpc":"2.0","method":"x/huge","params":{"pad":"' + pad + b'"}}')
        elif cmd == "deep":
            depth = int(rest) * 1024 * 1024 // 2
            raw(b'{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","x":'
                + b"[" * depth + b"]" * depth + b'}}')
        elif cmd == "unknown":
            send({"jsonrpc": "2.0", "method": "x/unknown_notification", "params": {"a": 1}})
            send({"jsonrpc": "2.0", "id": "rough-1", "method": "x/unknown_request", "params": {}})
        elif cmd == "stray":
            send({"jsonrpc": "2.0", "id": 987654, "result": {"stopReason": "end_turn"}})
            send({"jsonrpc": "2.0", "id": "not-ours", "error": {"code": -1, "message": "stray"}})
            send({"jsonrpc": "2.0", "id": None, "result": 1})
        elif cmd == "crash":
            os._exit(5)
        elif cmd == "orphan":
            orphan(rest)
        elif cmd == "exit":
            os._exit(0)
        elif cmd == "slow":
            wait_cancel(session)
            return "cancelled"
        elif cmd == "permflood":
            n, _, mode = rest.partition(" ")
            permflood(session, int(n), mode != "nowait")
        elif cmd == "permwait":
            permcounts(session, list(flooded))
        elif cmd == "readmany":
            path, n = rest.rsplit(" ", 1)
            readmany(session, path, int(n))
        elif cmd == "deaf":
            deaf(session)
    return "end_turn"


def first_start(marker):
    """True the first time (the marker is created), false once it exists."""
    if os.path.exists(marker):
        return False
    open(marker, "w").close()
    return True


def main():
    log = os.environ.get("ROUGH_AGENT_LOG")
    if log:
        with open(log, "a") as f:
            f.write(json.dumps({"argv": sys.argv[1:], "t": time.time()}) + "\n")
    pids = os.environ.get("ROUGH_AGENT_PIDS")
    if pids:
        with open(pids, "a") as f:
            f.write("%d\n" % os.getpid())
    once = os.environ.get("ROUGH_AGENT_ONCE")
    if once and not first_start(once):
        sys.exit(3)
    silent_init = os.environ.get("ROUGH_AGENT_SILENT_INIT")
    silent_init = bool(silent_init) and not first_start(silent_init)

    sessions = 0
    while True:
        msg = reader.next_kept_or_message()
        if msg is None:
            return
        method = msg.get("method")
        mid = msg.get("id")
        if method is None or mid is None:
            continue  # an answer to one of our requests, or a notification
        params = msg.get("params") or {}
        if method == "initialize":
            if not silent_init:
                send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": 1, "agentCapabilities": {}}})
        elif method == "session/new":
            sessions += 1
            send({"jsonrpc": "2.0", "id": mid, "result": {"sessionId": "rough-%d" % sessions}})
        elif method == "session/prompt":
            text = "".join(p.get("text", "") for p in params.get("prompt", []) if isinstance(p, dict))
            stop = run_script(params.get("sessionId", ""), text)
            send({"jsonrpc": "2.0", "id": mid, "result": {"stopReason": stop}})
        elif method == "session/close":
            send({"jsonrpc": "2.0", "id": mid, "result": {}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})


main()
