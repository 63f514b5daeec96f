// The web client's server: serves the page, its scripts and the pinned browser
// builds of its libraries from dev/node_modules, hands the page a signed-in
// session, and mounts the identity provider and the backend on the same origin.
// Bus traffic does not pass through here: the page speaks to nats-server's
// WebSocket listener directly.
//
// It listens on loopback unless told otherwise; another address needs TLS and
// a token (see parseWebOptions).

import { createHash, timingSafeEqual } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import { UsageError } from "./util.mjs";

const devDir = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const pageDir = path.join(devDir, "web");
const modulesDir = path.join(devDir, "node_modules");

// The browser builds the page loads, by the name it asks for. Nothing else of
// node_modules is reachable. The diff library and the highlighter (core and
// one file per language, under /vendor/hljs/) are loaded on first use.
const vendorFiles = {
  "nats.js": "nats.ws/esm/nats.js",
  "marked.js": "marked/lib/marked.esm.js",
  "purify.js": "dompurify/dist/purify.es.mjs",
  "diff.js": "diff/dist/diff.min.js",
  "hljs.js": "@highlightjs/cdn-assets/es/core.min.js",
};
const hljsLanguages = "@highlightjs/cdn-assets/es/languages";

const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

export function isLoopbackHost(host) {
  return host === "localhost" || host === "::1" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

function isWildcardHost(host) {
  return host === "0.0.0.0" || host === "::";
}

// "HOST:PORT", "[V6]:PORT" or "HOST" (port 0: any free one).
function splitHostPort(text, flag) {
  const m = /^(?:\[([^\]]+)\]|([^:[\]]+))(?::(\d{1,5}))?$/.exec(text);
  if (!m) throw new UsageError(`${flag} takes HOST:PORT, got ${JSON.stringify(text)}`);
  const port = m[3] === undefined ? 0 : Number(m[3]);
  if (port > 65535) throw new UsageError(`${flag}: port ${port} is out of range`);
  return { host: m[1] ?? m[2], port };
}

// Checks the web options of `mirn-dev up`. Loopback needs nothing; any other
// address needs a certificate and key (both the page and the bus listener use
// TLS) and a token of at least 16 characters that the page must present.
export function parseWebOptions(values, env = process.env) {
  const { host, port } = splitHostPort(values["web-listen"] ?? "127.0.0.1:0", "--web-listen");
  const wsPort = values["web-ws-port"] === undefined ? 0 : Number(values["web-ws-port"]);
  if (!Number.isInteger(wsPort) || wsPort < 0 || wsPort > 65535) throw new UsageError("--web-ws-port takes a port number");
  const cert = values["web-tls-cert"];
  const key = values["web-tls-key"];
  const token = values["web-token"] ?? env.MIRN_WEB_TOKEN ?? "";
  if (Boolean(cert) !== Boolean(key)) throw new UsageError("--web-tls-cert and --web-tls-key go together");
  for (const f of [cert, key]) {
    if (f && !fs.existsSync(f)) throw new UsageError(`no such file: ${f}`);
  }
  if (!isLoopbackHost(host)) {
    const missing = [];
    if (!cert) missing.push("--web-tls-cert/--web-tls-key");
    if (!token) missing.push("--web-token (or MIRN_WEB_TOKEN)");
    if (missing.length > 0) {
      throw new UsageError(`--web-listen ${host} is not a loopback address; it also needs ${missing.join(" and ")}`);
    }
  }
  if (token && token.length < 16) throw new UsageError("--web-token must be at least 16 characters");
  const scheme = cert ? "https" : "http";
  let origin = values["web-origin"];
  if (origin !== undefined && !/^https?:\/\/[^/\s]+$/.test(origin)) {
    throw new UsageError("--web-origin takes scheme://host:port, as the browser shows it");
  }
  if (origin === undefined && isWildcardHost(host)) {
    throw new UsageError(`--web-listen ${host} listens on every address; name the page's address with --web-origin`);
  }
  return {
    host: host === "localhost" ? "127.0.0.1" : host,
    port,
    wsPort,
    tls: cert ? { cert: path.resolve(cert), key: path.resolve(key) } : null,
    token: token || null,
    scheme,
    origin: origin ?? null,
  };
}

// The origins the browser may show for the page on `port`.
export function pageOrigins(web, port) {
  if (web.origin) return [web.origin];
  const hosts = isLoopbackHost(web.host) ? ["127.0.0.1", "localhost", "[::1]"] : [web.host.includes(":") ? `[${web.host}]` : web.host];
  return hosts.map((h) => `${web.scheme}://${h}:${port}`);
}

function sameSecret(a, b) {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

function securityHeaders(connectSrc) {
  return {
    "Content-Security-Policy": [
      "default-src 'none'",
      "script-src 'self'",
      "style-src 'self'",
      "img-src 'self' data:",
      "font-src 'self'",
      `connect-src 'self' ${connectSrc}`,
      "base-uri 'none'",
      "form-action 'none'",
      "frame-ancestors 'none'",
    ].join("; "),
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "X-Frame-Options": "DENY",
    "Cross-Origin-Opener-Policy": "same-origin",
  };
}

// What is kept of a served file: its bytes, compressed forms and validators,
// made once per version of the file (a changed size or time reads it again).
const fileCache = new Map();

function loadFile(file, stat) {
  const cached = fileCache.get(file);
  if (cached && cached.mtimeMs === stat.mtimeMs && cached.size === stat.size) return cached;
  const raw = fs.readFileSync(file);
  const type = contentTypes[path.extname(file)] ?? "application/octet-stream";
  const entry = {
    mtimeMs: stat.mtimeMs,
    size: stat.size,
    raw,
    type,
    etag: `W/"${createHash("sha256").update(raw).digest("base64url").slice(0, 22)}"`,
    lastModified: new Date(Math.floor(stat.mtimeMs / 1000) * 1000).toUTCString(),
    encoded: {},
  };
  if (/^(text\/|image\/svg)/.test(type) && raw.length > 512) {
    entry.encoded.br = zlib.brotliCompressSync(raw, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } });
    entry.encoded.gzip = zlib.gzipSync(raw, { level: 9 });
  }
  fileCache.set(file, entry);
  return entry;
}

// Whether the browser's copy (If-None-Match, else If-Modified-Since) is current.
function stillFresh(req, entry) {
  const match = req.headers["if-none-match"];
  if (match !== undefined) return match.split(",").some((t) => t.trim() === entry.etag || t.trim() === "*");
  const since = Date.parse(req.headers["if-modified-since"] ?? "");
  return !Number.isNaN(since) && Math.floor(entry.mtimeMs / 1000) * 1000 <= since;
}

// The best encoding of `entry` that the request accepts: br, gzip or none.
function pickEncoding(req, entry) {
  const accepted = String(req.headers["accept-encoding"] ?? "")
    .split(",")
    .map((x) => x.trim().split(";"))
    .filter(([, q]) => q === undefined || !/^q=0(\.0*)?$/.test(q.trim()))
    .map(([name]) => name.toLowerCase());
  return ["br", "gzip"].find((e) => entry.encoded[e] && accepted.includes(e)) ?? null;
}

// Sends a file of the page: compressed when the browser takes it, with an
// ETag and Last-Modified, and 304 when the browser's copy is current. The
// browser asks again on every load (no-cache), which costs a 304 and no body.
function sendFile(req, res, file, headers) {
  let entry;
  try {
    const stat = fs.statSync(file);
    if (!stat.isFile()) throw new Error("not a file");
    entry = loadFile(file, stat);
  } catch {
    res.writeHead(404, { ...headers, "Content-Type": "text/plain" });
    res.end("not found\n");
    return;
  }
  const common = {
    ...headers,
    "Cache-Control": "no-cache",
    ETag: entry.etag,
    "Last-Modified": entry.lastModified,
    Vary: "Accept-Encoding",
  };
  if (stillFresh(req, entry)) {
    res.writeHead(304, common);
    res.end();
    return;
  }
  const encoding = pickEncoding(req, entry);
  const body = encoding ? entry.encoded[encoding] : entry.raw;
  res.writeHead(200, {
    ...common,
    "Content-Type": entry.type,
    "Content-Length": body.length,
    ...(encoding ? { "Content-Encoding": encoding } : {}),
  });
  res.end(req.method === "HEAD" ? undefined : body);
}

function sendJSON(res, status, body, headers) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    ...headers,
    "Content-Type": "application/json",
    "Content-Length": Buffer.byteLength(text),
    "Cache-Control": "no-store",
  });
  res.end(text);
}

// The web server. `ws()` gives the bus listener's port once nats-server runs.
// `tokens` issues the page its token pair; `idpHandle` and `backendHandle`
// serve /idp/... and /api/... on the page's origin.
export function makeWebServer({ web, userId, clientId, tokens, idpHandle, backendHandle, wsPort, log }) {
  let origins = [];
  const handle = (req, res) => {
    const url = new URL(req.url, "http://localhost");
    const hostHeader = req.headers.host ?? "";
    // A loopback page answers only to its own addresses, so that a page of
    // another site whose name was pointed at 127.0.0.1 cannot read it.
    const origin = `${web.scheme}://${hostHeader}`;
    if (!origins.includes(origin)) {
      log(`web: ${req.method} ${url.pathname} for host ${JSON.stringify(hostHeader)} -> 421`);
      res.writeHead(421, { "Content-Type": "text/plain" });
      res.end(`this server answers to ${origins.join(", ")}\n`);
      return;
    }
    const wsURL = `${web.tls ? "wss" : "ws"}://${new URL(origin).hostname}:${wsPort()}`;
    const headers = securityHeaders(wsURL);

    if (url.pathname.startsWith("/api/")) return backendHandle(req, res);
    if (url.pathname.startsWith("/idp/")) {
      req.url = req.url.slice(4);
      return idpHandle(req, res);
    }
    if (req.method !== "GET" && req.method !== "HEAD") {
      res.writeHead(405, { ...headers, Allow: "GET" });
      res.end();
      return;
    }
    if (url.pathname === "/favicon.ico") {
      res.writeHead(204, headers);
      res.end();
      return;
    }
    if (url.pathname === "/" || url.pathname === "/index.html") return sendFile(req, res, path.join(pageDir, "index.html"), headers);
    if (url.pathname === "/session") {
      if (web.token) {
        const auth = req.headers.authorization ?? "";
        if (!auth.startsWith("Bearer ") || !sameSecret(auth.slice(7), web.token)) {
          log("web: /session without the web token -> 401");
          return sendJSON(res, 401, { error: "unauthorized", detail: "this page needs the web token" }, headers);
        }
      }
      const pair = tokens.issue();
      log("web: issued a session to the page");
      return sendJSON(
        res,
        200,
        {
          user_id: userId,
          client_id: clientId,
          ws_url: wsURL,
          ws_token: web.token ?? undefined,
          access_token: pair.accessToken,
          refresh_token: pair.refreshToken,
          expires_in: tokens.ttlSeconds,
          token_endpoint: "/idp/token",
        },
        headers,
      );
    }
    const app = /^\/app\/([a-z0-9-]+\.(?:js|css|svg))$/.exec(url.pathname);
    if (app) return sendFile(req, res, path.join(pageDir, app[1]), headers);
    const vendor = /^\/vendor\/([a-z0-9.-]+)$/.exec(url.pathname);
    if (vendor && Object.hasOwn(vendorFiles, vendor[1])) {
      return sendFile(req, res, path.join(modulesDir, vendorFiles[vendor[1]]), headers);
    }
    const language = /^\/vendor\/hljs\/([a-z0-9-]+)\.js$/.exec(url.pathname);
    if (language) return sendFile(req, res, path.join(modulesDir, hljsLanguages, `${language[1]}.min.js`), headers);
    res.writeHead(404, { ...headers, "Content-Type": "text/plain" });
    res.end("not found\n");
  };
  const server = web.tls
    ? https.createServer({ cert: fs.readFileSync(web.tls.cert), key: fs.readFileSync(web.tls.key) }, handle)
    : http.createServer(handle);
  return {
    server,
    listen() {
      return new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(web.port, web.host, () => {
          const { port } = server.address();
          origins = pageOrigins(web, port);
          resolve(port);
        });
      });
    },
    origins: () => origins,
  };
}
