#!/usr/bin/env python3
"""An ACP agent that misbehaves on purpose, for the bridge's fault tests.

It speaks just enough of the protocol (initialize, session/new, session/load
refused, session/prompt, session/close) and runs the prompt text as a script,
one command per line, before answering the prompt with stopReason end_turn:

  say TEXT          one agent_message_chunk holding TEXT
  stream N MS       N chunks "c0,", "c1,", ... with MS milliseconds between
  junk              a line that is not JSON
  badutf8           a raw line of invalid UTF-8, then a chunk whose text holds
                    invalid UTF-8 bytes ("bad:<ff fe>!")
  huge MIB          one line of MIB mebibytes (a notification of an unknown method)
  unknown           a notification and a request of methods the client lacks
  stray             answers to request ids the client never sent
  crash             exit at once, mid-turn

Environment:
  ROUGH_AGENT_LOG=path     append one JSON line per start: {"argv": [...], "t": seconds}
  ROUGH_AGENT_ONCE=path    when the file exists, exit at start (status 3); else create
                           it and serve: every start after the first crashes at once
"""
import json
import os
import sys
import time

out = sys.stdout.buffer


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


def run_script(session, text):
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
        elif cmd == "unknown":
            send({"jsonrpc": "2.0", "method": "x/unknown_notification", "params": {"a": 1}})
            send({"jsonrpc": "2.0", "id": "rough-1", "method": "x/unknown_request", "params": {}})
        elif cmd == "stray":
            send({"jsonrpc": "2.0", "id": 987654, "result": {"stopReason": "end_turn"}})
            send({"jsonrpc": "2.0", "id": "not-ours", "error": {"code": -1, "message": "stray"}})
            send({"jsonrpc": "2.0", "id": None, "result": 1})
        elif cmd == "crash":
            os._exit(5)


def main():
    log = os.environ.get("ROUGH_AGENT_LOG")
    if log:
        with open(log, "a") as f:
            f.write(json.dumps({"argv": sys.argv[1:], "t": time.time()}) + "\n")
    once = os.environ.get("ROUGH_AGENT_ONCE")
    if once:
        if os.path.exists(once):
            sys.exit(3)
        open(once, "w").close()

    sessions = 0
    for line in sys.stdin.buffer:
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        method = msg.get("method")
        mid = msg.get("id")
        if method is None or mid is None:
            continue  # an answer to one of our requests, or a notification
        params = msg.get("params") or {}
        if method == "initialize":
            send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": 1, "agentCapabilities": {}}})
        elif method == "session/new":
            sessions += 1
            send({"jsonrpc": "2.0", "id": mid, "result": {"sessionId": "rough-%d" % sessions}})
        elif method == "session/prompt":
            text = "".join(p.get("text", "") for p in params.get("prompt", []) if isinstance(p, dict))
            run_script(params.get("sessionId", ""), text)
            send({"jsonrpc": "2.0", "id": mid, "result": {"stopReason": "end_turn"}})
        elif method == "session/close":
            send({"jsonrpc": "2.0", "id": mid, "result": {}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})


main()
