#!/usr/bin/env python3
"""Local stand-in for the identity provider and the backend service.

Serves, on 127.0.0.1:
  GET  <any prefix>/.well-known/openid-configuration   discovery document
  POST /token                                          refresh-token grant
  GET  /api/conversations, POST /api/conversations     conversations kept in memory
Records every request (method, path, query, headers, body) and can be told
how to answer through a small control API:
  POST /_control/script    JSON list of canned answers, each
                           {"path", "method"?, "status"?, "headers"?, "body"?,
                            "delay"?, "repeat"?, "close"?}; consumed in order
                           per path (a "repeat" answer stays); "body" that is
                           not a string is sent as JSON; "close" drops the
                           connection without answering; "echo" sends back
                           the request's headers and body as the body (as a
                           careless server does), after "body" when given,
                           "echo_repeat" times (1), or in place of "{echo}"
                           in "body"; "echo_as" writes the echo as a JSON
                           string's inside with '/' as "\\/" ("json") or
                           percent-encoded ("percent") instead of as it is.
  POST /_control/config    token endpoint and backend settings (merged):
                           expires_in (3600), rotate_refresh (true),
                           reject_basic (false), valid_refresh_tokens (null:
                           any), valid_access_tokens (null: any non-empty),
                           single_use_refresh (false: a refresh token that
                           has been exchanged once is refused afterwards
                           with invalid_grant, as rotating providers do).
  GET  /_control/requests  the recorded requests (control calls excluded)
  POST /_control/reset     forgets scripts, requests, conversations, config
Usage: stub_server.py [--port N] [--tls-cert PEM --tls-key PEM]
(0 picks a free port; the chosen port is the first line printed on standard
output). With a certificate the server speaks HTTPS, and the control API is
also served over plain HTTP on a second free port, printed on the second line.
"""

import argparse
import base64
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_CONFIG = {
    "expires_in": 3600,
    "rotate_refresh": True,
    "reject_basic": False,
    "valid_refresh_tokens": None,
    "valid_access_tokens": None,
    "single_use_refresh": False,
}


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.scripts = []  # canned answers in arrival order
        self.requests = []
        self.conversations = []
        self.config = dict(DEFAULT_CONFIG)
        self.counter = 0
        self.spent_refresh_tokens = set()

    def next_id(self):
        self.counter += 1
        return self.counter


STATE = State()


def now_rfc3339():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "mirn-stub/1"
    # Head and body go out in separate writes: without this, a kept
    # connection waits for the client's delayed acknowledgement each time.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # quiet: tests read the recorded requests instead
        pass

    # --- plumbing -------------------------------------------------------
    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def answer(self, status, body=b"", headers=None):
        if isinstance(body, str):
            body = body.encode()
        elif not isinstance(body, (bytes, bytearray)):
            body = json.dumps(body).encode()
        headers = dict(headers or {})
        if body and not any(k.lower() == "content-type" for k in headers):
            headers["Content-Type"] = "application/json"
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status not in (204, 304) and self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, url.query
        body = self.read_body()
        self.last_body = body
        if path.startswith("/_control/"):
            return self.control(path, body)
        with STATE.lock:
            STATE.requests.append({
                "method": self.command,
                "path": path,
                "query": query,
                "peer_port": self.client_address[1],
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            canned = self.take_script(path)
        if canned is not None:
            return self.play(canned)
        if path.endswith("/.well-known/openid-configuration") and self.command == "GET":
            return self.discovery(path)
        if path == "/token" and self.command == "POST":
            return self.token(body)
        if path == "/api/conversations":
            return self.conversations(body)
        return self.answer(404, {"error": "not found"})

    def take_script(self, path):
        for i, s in enumerate(STATE.scripts):
            if s.get("path") == path and s.get("method", self.command) == self.command:
                if not s.get("repeat"):
                    del STATE.scripts[i]
                return s
        return None

    def play(self, s):
        if s.get("delay"):
            time.sleep(float(s["delay"]))
        if s.get("close"):
            self.close_connection = True
            self.wfile.flush()
            self.connection.shutdown(2)
            return
        body = s.get("body", b"")
        if s.get("echo"):
            if not isinstance(body, (str, bytes, bytearray)):
                body = json.dumps(body)
            if isinstance(body, str):
                body = body.encode()
            sent = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items()) + "\n"
            sent = sent.encode() + self.last_body
            if s.get("echo_as") == "json":
                sent = json.dumps(sent.decode(errors="replace"))[1:-1].replace("/", "\\/").encode()
            elif s.get("echo_as") == "percent":
                sent = urllib.parse.quote(sent, safe="").encode()
            sent = sent * int(s.get("echo_repeat", 1))
            body = bytes(body)
            body = body.replace(b"{echo}", sent) if b"{echo}" in body else body + sent
        self.answer(int(s.get("status", 200)), body, s.get("headers"))

    def base_url(self):
        host, port = self.server.server_address[:2]
        return "%s://%s:%d" % (getattr(self.server, "scheme", "http"), host, port)

    # --- control --------------------------------------------------------
    def control(self, path, body):
        with STATE.lock:
            if path == "/_control/script" and self.command == "POST":
                items = json.loads(body or b"[]")
                STATE.scripts.extend(items if isinstance(items, list) else [items])
                return self.answer(200, {"ok": True})
            if path == "/_control/config" and self.command == "POST":
                STATE.config.update(json.loads(body or b"{}"))
                return self.answer(200, STATE.config)
            if path == "/_control/requests" and self.command == "GET":
                return self.answer(200, STATE.requests)
            if path == "/_control/conversations" and self.command == "GET":
                return self.answer(200, STATE.conversations)
            if path == "/_control/reset" and self.command == "POST":
                STATE.reset()
                return self.answer(200, {"ok": True})
        return self.answer(404, {"error": "unknown control call"})

    # --- identity provider ---------------------------------------------
    def discovery(self, path):
        base = self.base_url()
        issuer = base + path[: -len("/.well-known/openid-configuration")]
        self.answer(200, {
            "issuer": issuer,
            "authorization_endpoint": base + "/authorize",
            "token_endpoint": base + "/token",
            "device_authorization_endpoint": base + "/device",
        })

    def token(self, body):
        form = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace")))
        auth = self.headers.get("Authorization", "")
        with STATE.lock:
            cfg = dict(STATE.config)
            if auth.startswith("Basic ") and cfg["reject_basic"]:
                return self.answer(401, {"error": "invalid_client", "error_description": "basic auth not accepted"})
            client = ""
            if auth.startswith("Basic "):
                client = base64.b64decode(auth[6:]).decode().split(":", 1)[0]
            client = client or form.get("client_id", "")
            if not client:
                return self.answer(401, {"error": "invalid_client"})
            if form.get("grant_type") != "refresh_token":
                return self.answer(400, {"error": "unsupported_grant_type"})
            rt = form.get("refresh_token", "")
            valid = cfg["valid_refresh_tokens"]
            if not rt or (valid is not None and rt not in valid):
                return self.answer(400, {"error": "invalid_grant", "error_description": "refresh token not accepted"})
            if cfg["single_use_refresh"]:
                if rt in STATE.spent_refresh_tokens:
                    return self.answer(400, {"error": "invalid_grant", "error_description": "refresh token reused"})
                STATE.spent_refresh_tokens.add(rt)
            n = STATE.next_id()
        out = {"access_token": "access-%d" % n, "token_type": "Bearer"}
        if cfg["rotate_refresh"]:
            out["refresh_token"] = "refresh-%d" % n
        if cfg["expires_in"]:
            out["expires_in"] = cfg["expires_in"]
        self.answer(200, out)

    # --- backend --------------------------------------------------------
    def conversations(self, body):
        auth = self.headers.get("Authorization", "")
        token = auth[7:] if auth.startswith("Bearer ") else ""
        with STATE.lock:
            valid = STATE.config["valid_access_tokens"]
        if not token or (valid is not None and token not in valid):
            return self.answer(401, "invalid or missing bearer token", {"Content-Type": "text/plain"})
        if self.command == "GET":
            with STATE.lock:
                return self.answer(200, {"conversations": list(STATE.conversations)})
        if self.command == "POST":
            try:
                req = json.loads(body or b"null")
                if not isinstance(req, dict):
                    raise ValueError("not an object")
            except ValueError as e:
                return self.answer(400, "bad request: %s" % e, {"Content-Type": "text/plain"})
            stamp = now_rfc3339()
            with STATE.lock:
                conv = {"id": "conv-%d" % STATE.next_id(), "updated_at": stamp, "turn_count": 0}
                for k in ("mode", "type", "host", "acp_bridge", "acp_cwd", "primary_document_id"):
                    if k in req:
                        conv[k] = req[k]
                STATE.conversations.append(conv)
            created = {"id": conv["id"], "created_at": stamp, "updated_at": stamp}
            for k in ("mode", "type", "primary_document_id"):
                if k in req:
                    created[k] = req[k]
            return self.answer(201, created)
        return self.answer(405, "method not allowed", {"Content-Type": "text/plain"})

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


def exit_with_parent():
    """Ends the stand-in once the process that started it is gone (a test
    killed at its time limit, say), so that no stand-in outlives its test."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    threading.Thread(target=exit_with_parent, daemon=True).start()
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = tls.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        server.scheme = "https"
        # A client that refuses the certificate is what some tests want.
        server.handle_error = lambda request, client_address: None
        control = ThreadingHTTPServer((args.host, 0), Handler)
        control.daemon_threads = True
        threading.Thread(target=control.serve_forever, daemon=True).start()
        print(control.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
