// The local platform: a nats-server child, an OpenID Connect identity provider
// that serves the refresh-token grant, and a conversation backend, all on
// loopback. It writes the session file (config.json) and the bridge
// configuration (mirn-acp.yaml) that mirn-acp reads, so a bridge can run
// without an account.

import { spawn } from "node:child_process";
import { connect, nanos } from "nats";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  freePort,
  pidAlive,
  readJSON,
  rfc3339,
  sleep,
  ulid,
  waitForExit,
  waitForPort,
  writeFileAtomic,
} from "./util.mjs";
import { makeWebServer, parseWebOptions } from "./web.mjs";

const devDir = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
export const demoAgentPath = path.join(devDir, "agent", "demo-agent.mjs");

export function platformPaths(dir) {
  const platform = path.join(dir, "platform");
  return {
    dir,
    platform,
    state: path.join(platform, "state.json"),
    conversations: path.join(platform, "conversations.json"),
    natsLog: path.join(platform, "nats.log"),
    jetstream: path.join(platform, "jetstream"),
    natsConf: path.join(platform, "nats.conf"),
    // Server `i` (0, 1, 2) of a cluster: the first one is the server above.
    member: (i) =>
      i === 0
        ? { conf: path.join(platform, "nats.conf"), log: path.join(platform, "nats.log"), store: path.join(platform, "jetstream") }
        : {
            conf: path.join(platform, `nats-${i + 1}.conf`),
            log: path.join(platform, `nats-${i + 1}.log`),
            store: path.join(platform, `jetstream-${i + 1}`),
          },
    log: path.join(platform, "platform.log"),
    session: path.join(dir, "config.json"),
    yaml: path.join(dir, "mirn-acp.yaml"),
    workspace: path.join(dir, "workspace"),
  };
}

// The nats-server program: $NATS_SERVER, then the search path, then the Debian location.
export function findNatsServer() {
  const candidates = [];
  if (process.env.NATS_SERVER) candidates.push(process.env.NATS_SERVER);
  for (const d of (process.env.PATH ?? "").split(":")) if (d) candidates.push(path.join(d, "nats-server"));
  candidates.push("/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server");
  for (const c of candidates) {
    try {
      fs.accessSync(c, fs.constants.X_OK);
      return c;
    } catch {
      // try the next one
    }
  }
  return null;
}

// Issues and checks tokens. Refresh tokens are single use: a refresh hands out
// a new pair and retires the old refresh token, as real providers commonly do.
class TokenIssuer {
  constructor(ttlSeconds) {
    this.ttlSeconds = ttlSeconds;
    this.access = new Map(); // token -> expiry (ms)
    this.refresh = new Set();
    this.refreshCount = 0;
  }

  issue() {
    const accessToken = `dev-at-${randomBytes(18).toString("base64url")}`;
    const refreshToken = `dev-rt-${randomBytes(18).toString("base64url")}`;
    const expiresAt = Date.now() + this.ttlSeconds * 1000;
    this.access.set(accessToken, expiresAt);
    this.refresh.add(refreshToken);
    return { accessToken, refreshToken, expiresAt };
  }

  // Returns a new pair, or null when the refresh token is unknown or used up.
  redeem(refreshToken) {
    if (!this.refresh.delete(refreshToken)) return null;
    this.refreshCount += 1;
    return this.issue();
  }

  // "ok", "expired" or "unknown".
  check(accessToken) {
    const exp = this.access.get(accessToken);
    if (exp === undefined) return "unknown";
    return Date.now() <= exp ? "ok" : "expired";
  }
}

function sendJSON(res, status, body, extraHeaders = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    "Content-Type": "application/json",
    "Content-Length": Buffer.byteLength(text),
    "Cache-Control": "no-store",
    ...extraHeaders,
  });
  res.end(text);
}

function readBody(req, limit = 1 << 20) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > limit) {
        reject(new Error("request body too large"));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server.address().port));
  });
}

// The client id from HTTP Basic authorization (user name, URL-escaped) or the form.
function clientIdOf(req, form) {
  const auth = req.headers.authorization ?? "";
  if (auth.startsWith("Basic ")) {
    const decoded = Buffer.from(auth.slice(6), "base64").toString("utf8");
    const user = decoded.includes(":") ? decoded.slice(0, decoded.indexOf(":")) : decoded;
    try {
      return decodeURIComponent(user.replace(/\+/g, " "));
    } catch {
      return user;
    }
  }
  return form.get("client_id") ?? "";
}

function makeIdentityProvider({ tokens, clientId, log }) {
  let issuer = "";
  const handle = async (req, res) => {
    const url = new URL(req.url, "http://localhost");
    try {
      if (req.method === "GET" && url.pathname === "/.well-known/openid-configuration") {
        return sendJSON(res, 200, {
          issuer,
          authorization_endpoint: `${issuer}/authorize`,
          token_endpoint: `${issuer}/token`,
          device_authorization_endpoint: `${issuer}/device`,
          grant_types_supported: ["refresh_token"],
          response_types_supported: ["code"],
          token_endpoint_auth_methods_supported: ["none", "client_secret_basic"],
        });
      }
      if (url.pathname === "/authorize" || url.pathname === "/device") {
        return sendJSON(res, 400, {
          error: "unsupported_response_type",
          error_description: "the local identity provider signs in nobody interactively; `mirn-dev up` writes the session file",
        });
      }
      if (url.pathname === "/token") {
        if (req.method !== "POST") return sendJSON(res, 405, { error: "invalid_request" }, { Allow: "POST" });
        const form = new URLSearchParams(await readBody(req));
        const who = clientIdOf(req, form);
        if (who !== clientId) {
          log(`idp: token request from unknown client ${JSON.stringify(who)} -> 401`);
          return sendJSON(res, 401, { error: "invalid_client", error_description: `unknown client ${JSON.stringify(who)}` });
        }
        if (form.get("grant_type") !== "refresh_token") {
          return sendJSON(res, 400, {
            error: "unsupported_grant_type",
            error_description: "only the refresh_token grant is served",
          });
        }
        const pair = tokens.redeem(form.get("refresh_token") ?? "");
        if (!pair) {
          log("idp: refresh with an unknown or used refresh token -> invalid_grant");
          return sendJSON(res, 400, { error: "invalid_grant", error_description: "unknown or already used refresh token" });
        }
        log(`idp: refreshed tokens for client ${who} (refresh #${tokens.refreshCount})`);
        return sendJSON(res, 200, {
          access_token: pair.accessToken,
          refresh_token: pair.refreshToken,
          token_type: "Bearer",
          expires_in: tokens.ttlSeconds,
        });
      }
      sendJSON(res, 404, { error: "not_found" });
    } catch (err) {
      sendJSON(res, 400, { error: "invalid_request", error_description: String(err?.message ?? err) });
    }
  };
  return {
    server: http.createServer(handle),
    handle,
    setIssuer(v) {
      issuer = v;
    },
  };
}

const createFields = ["primary_document_id", "mode", "type", "host", "acp_bridge", "acp_cwd", "acp_session_id", "worker_id"];

// The backend's request handler; the web client's server mounts it too.
function makeBackendHandler({ tokens, conversationsFile, log }) {
  const conversations = [];
  if (fs.existsSync(conversationsFile)) {
    try {
      const saved = readJSON(conversationsFile);
      if (Array.isArray(saved.conversations)) conversations.push(...saved.conversations);
    } catch (err) {
      log(`backend: ignoring unreadable ${conversationsFile}: ${err.message}`);
    }
  }
  const save = () =>
    writeFileAtomic(conversationsFile, `${JSON.stringify({ conversations }, null, 2)}\n`, 0o600);

  return async (req, res) => {
    const url = new URL(req.url, "http://localhost");
    const auth = req.headers.authorization ?? "";
    const bearer = auth.startsWith("Bearer ") ? auth.slice(7) : "";
    const verdict = bearer ? tokens.check(bearer) : "missing";
    if (verdict !== "ok") {
      log(`backend: ${req.method} ${url.pathname} -> 401 (${verdict} bearer token)`);
      return sendJSON(res, 401, { error: "unauthorized", detail: `${verdict} bearer token` });
    }
    try {
      if (url.pathname === "/api/conversations" && req.method === "GET") {
        log(`backend: GET /api/conversations -> 200 (${conversations.length} conversations)`);
        return sendJSON(res, 200, { conversations });
      }
      if (url.pathname === "/api/conversations" && req.method === "POST") {
        let body;
        try {
          body = JSON.parse(await readBody(req));
        } catch (err) {
          return sendJSON(res, 400, { error: "bad_request", detail: `body is not JSON: ${err.message}` });
        }
        if (body === null || typeof body !== "object" || Array.isArray(body)) {
          return sendJSON(res, 400, { error: "bad_request", detail: "body must be a JSON object" });
        }
        for (const f of createFields) {
          if (body[f] !== undefined && body[f] !== null && typeof body[f] !== "string") {
            return sendJSON(res, 400, { error: "bad_request", detail: `${f} must be a string` });
          }
        }
        const now = rfc3339(new Date());
        const conv = { id: ulid(), created_at: now, updated_at: now, turn_count: 0 };
        for (const f of createFields) if (typeof body[f] === "string") conv[f] = body[f];
        if (body.seed && typeof body.seed === "object") conv.seed = body.seed;
        conversations.push(conv);
        save();
        log(
          `backend: POST /api/conversations -> 201 (conversation ${conv.id}, type ${conv.type ?? "-"}, bridge ${conv.acp_bridge ?? "-"})`,
        );
        const created = { id: conv.id, created_at: now, updated_at: now };
        for (const f of ["primary_document_id", "mode", "type"]) if (conv[f] !== undefined) created[f] = conv[f];
        if (conv.worker_id !== undefined) created.attached_worker_id = conv.worker_id;
        if (typeof conv.seed?.text === "string") created.seed_prompt = conv.seed.text;
        return sendJSON(res, 201, created);
      }
      // A client records the agent session a conversation continues, so that
      // another client of the same conversation continues it too.
      const one = /^\/api\/conversations\/([0-9A-Za-z]+)$/.exec(url.pathname);
      if (one && req.method === "PATCH") {
        const conv = conversations.find((c) => c.id === one[1]);
        if (!conv) return sendJSON(res, 404, { error: "not_found" });
        let body;
        try {
          body = JSON.parse(await readBody(req));
        } catch (err) {
          return sendJSON(res, 400, { error: "bad_request", detail: `body is not JSON: ${err.message}` });
        }
        if (body === null || typeof body !== "object" || typeof body.acp_session_id !== "string") {
          return sendJSON(res, 400, { error: "bad_request", detail: "body must be a JSON object with acp_session_id, a string" });
        }
        conv.acp_session_id = body.acp_session_id;
        conv.updated_at = rfc3339(new Date());
        save();
        log(`backend: PATCH /api/conversations/${conv.id} -> 200 (agent session ${conv.acp_session_id || "-"})`);
        return sendJSON(res, 200, conv);
      }
      if (url.pathname === "/api/conversations") return sendJSON(res, 405, { error: "method_not_allowed" });
      sendJSON(res, 404, { error: "not_found" });
    } catch (err) {
      sendJSON(res, 500, { error: "internal", detail: String(err?.message ?? err) });
    }
  };
}

// nats-server's configuration: the client port on loopback, and the WebSocket
// listener the web client speaks to (when `ws` is given). Browsers of other
// origins are refused. With `jetstream` (a store directory) the server runs
// JetStream there. With `cluster` ({ name, server, port, routes }) it is the
// server named `server` of a cluster, its routes listening on `port` and
// reaching the route ports `routes` (its own among them).
export function natsConfig({ port, ws, jetstream, cluster }) {
  const q = (v) => JSON.stringify(v);
  const lines = [`listen: ${q(`127.0.0.1:${port}`)}`];
  if (cluster) {
    lines.push(
      `server_name: ${q(cluster.server)}`,
      "cluster {",
      `  name: ${q(cluster.name)}`,
      `  listen: ${q(`127.0.0.1:${cluster.port}`)}`,
      `  routes: [${cluster.routes.map((p) => q(`nats-route://127.0.0.1:${p}`)).join(", ")}]`,
      "}",
    );
  }
  if (jetstream) lines.push(`jetstream { store_dir: ${q(jetstream)} }`);
  if (ws) {
    lines.push("websocket {", `  listen: ${q(`${ws.host}:${ws.port}`)}`);
    if (ws.tls) lines.push(`  tls { cert_file: ${q(ws.tls.cert)}, key_file: ${q(ws.tls.key)} }`);
    else lines.push("  no_tls: true");
    lines.push(`  allowed_origins: [${ws.origins.map(q).join(", ")}]`);
    if (ws.token) lines.push(`  authorization { token: ${q(ws.token)} }`);
    lines.push("}");
  }
  lines.push("");
  return lines.join("\n");
}

// The stream of durable delivery: the input and result subjects of the
// user's bridges (their only subjects of six tokens; ping and discover stay
// out of it, or the stream would answer them), on disk, with a duplicate
// window that covers the bridge's resends (see docs/DURABLE.md).
export const durableStream = "MIRN";

// The stream on `servers` (a list of URLs), with `replicas` copies. A cluster
// that has just started may not know its JetStream peers yet: it is asked
// again for up to 30 s.
async function createStream(servers, userId, replicas) {
  const nc = await connect({ servers, name: "mirn-dev-platform", timeout: 5000 });
  const config = {
    name: durableStream,
    subjects: [`mirn.acp.${userId}.*.*.*`],
    storage: "file",
    num_replicas: replicas,
    duplicate_window: nanos(2 * 60 * 1000),
    max_age: nanos(7 * 24 * 3600 * 1000),
  };
  const deadline = Date.now() + 30000;
  try {
    for (;;) {
      try {
        const jsm = await nc.jetstreamManager({ timeout: 5000 });
        const exists = await jsm.streams.info(durableStream).then(
          () => true,
          (err) => {
            if (/not found/i.test(err.message)) return false;
            throw err;
          },
        );
        if (exists) await jsm.streams.update(durableStream, config);
        else await jsm.streams.add(config);
        return;
      } catch (err) {
        if (Date.now() > deadline) throw new Error(`create the JetStream stream ${durableStream}: ${err.message}`);
        await sleep(250);
      }
    }
  } finally {
    await nc.close();
  }
}

// `count` distinct TCP ports of 127.0.0.1 that were free a moment ago.
async function freePorts(count) {
  const ports = new Set();
  while (ports.size < count) ports.add(await freePort());
  return [...ports];
}

// Starts nats-server, or with `cluster` three of them joined by routes, each
// with a store of its own; the first one serves the web client's WebSocket.
async function startNats(natsServer, paths, log, ws, durable, cluster) {
  const size = cluster ? 3 : 1;
  for (let attempt = 1; attempt <= 3; attempt++) {
    const ports = await freePorts(size);
    const routes = cluster ? await freePorts(size) : [];
    const wsPort = ws.port || (await freePort());
    const members = [];
    for (let i = 0; i < size; i++) {
      const m = paths.member(i);
      const config = natsConfig({
        port: ports[i],
        ws: i === 0 ? { ...ws, port: wsPort } : undefined,
        jetstream: durable ? m.store : undefined,
        cluster: cluster ? { name: "mirn-dev", server: `mirn-dev-${i + 1}`, port: routes[i], routes } : undefined,
      });
      writeFileAtomic(m.conf, config, 0o600);
      const child = spawn(natsServer, ["-c", m.conf, "-l", m.log], { stdio: ["ignore", "ignore", "inherit"] });
      const member = { child, port: ports[i], log: m.log, store: durable ? m.store : undefined, exited: false };
      child.once("exit", () => {
        member.exited = true;
      });
      child.once("error", (err) => {
        member.exited = true;
        log(`nats-server: ${err.message}`);
      });
      members.push(member);
    }
    const wsHost = ws.host === "0.0.0.0" || ws.host === "::" ? "127.0.0.1" : ws.host;
    const deadline = Date.now() + 10000;
    const up = async () => {
      for (const m of members) if (m.exited || !(await waitForPort(m.port, 200))) return false;
      return waitForPort(wsPort, 200, wsHost);
    };
    while (!members.some((m) => m.exited) && Date.now() < deadline) {
      if (await up()) return { child: members[0].child, port: ports[0], wsPort, members };
    }
    for (const m of members) if (!m.exited) m.child.kill("SIGKILL");
    log(`nats-server did not come up on ports ${ports.join("/")}/${wsPort} (attempt ${attempt}); see ${paths.natsLog}`);
  }
  throw new Error(`nats-server did not start; see ${paths.natsLog}`);
}

function bridgeYaml(paths, durable) {
  const q = (s) => JSON.stringify(s); // a JSON string is a valid YAML double-quoted scalar
  return [
    "# Bridge profiles for the local platform, written by `mirn-dev up`.",
    "# Point a profile at another ACP agent by changing command/args; see docs/DEMO.md.",
    "profiles:",
    "  demo:",
    "    command: node",
    `    args: [${q(demoAgentPath)}]`,
    `    default_cwd: ${q(paths.workspace)}`,
    "    bridge_id: demo",
    ...(durable ? ["    delivery: durable"] : []),
    "",
  ].join("\n");
}

// Starts everything and returns a handle whose stop() ends it again.
// `web` is the checked web options (parseWebOptions of web.mjs); loopback when absent.
// With `durable`, nats-server runs JetStream and the stream of durable delivery
// is created; the demo profile then uses it. With `cluster` (and `durable`)
// three nats-servers form a cluster and the stream keeps three replicas.
export async function startPlatform({
  dir,
  userId,
  clientId,
  tokenTtl,
  log,
  web = parseWebOptions({}),
  durable = false,
  cluster = false,
}) {
  if (cluster && !durable) throw new Error("a cluster is for durable delivery: start it with durable too");
  const paths = platformPaths(dir);
  fs.mkdirSync(paths.platform, { recursive: true, mode: 0o700 });
  fs.mkdirSync(paths.workspace, { recursive: true });

  if (fs.existsSync(paths.state)) {
    const old = readJSON(paths.state);
    if (pidAlive(old.pid) && old.pid !== process.pid) {
      throw new Error(`a platform already runs for ${dir} (pid ${old.pid}); stop it with: mirn-dev down --dir ${dir}`);
    }
  }

  const natsServer = findNatsServer();
  if (!natsServer) throw new Error("nats-server not found (install the Debian package nats-server or set NATS_SERVER)");

  const tokens = new TokenIssuer(tokenTtl);
  const idp = makeIdentityProvider({ tokens, clientId, log });
  const backendHandle = makeBackendHandler({ tokens, conversationsFile: paths.conversations, log });
  const backend = http.createServer(backendHandle);
  let nats = null;
  const page = makeWebServer({
    web,
    userId,
    clientId,
    tokens,
    idpHandle: idp.handle,
    backendHandle,
    wsPort: () => nats?.wsPort ?? 0,
    log,
  });
  const servers = [idp.server, backend, page.server];

  const stop = async () => {
    for (const s of servers) {
      s.closeAllConnections?.();
      s.close();
    }
    for (const { child } of nats?.members ?? []) {
      if (pidAlive(child.pid) && child.exitCode === null) {
        child.kill("SIGTERM");
        if (!(await waitForExit(child.pid, 5000))) child.kill("SIGKILL");
      }
    }
    try {
      const st = readJSON(paths.state);
      if (st.pid === process.pid) fs.rmSync(paths.state, { force: true });
    } catch {
      // no state to remove
    }
  };

  try {
    const webPort = await page.listen();
    const origins = page.origins();
    nats = await startNats(natsServer, paths, log, {
      host: web.host,
      port: web.wsPort,
      origins,
      tls: web.tls,
      token: web.token,
    }, durable, cluster);
    const idpPort = await listen(idp.server);
    const backendPort = await listen(backend);
    const issuer = `http://127.0.0.1:${idpPort}`;
    idp.setIssuer(issuer);
    const natsURLs = nats.members.map((m) => `nats://127.0.0.1:${m.port}`);
    const natsURL = natsURLs.join(",");
    if (durable) await createStream(natsURLs, userId, nats.members.length);
    const brainURL = `http://127.0.0.1:${backendPort}`;

    const first = tokens.issue();
    const session = {
      brain_url: brainURL,
      nats_url: natsURL,
      issuer,
      client_id: clientId,
      access_token: first.accessToken,
      refresh_token: first.refreshToken,
      expiry: rfc3339(new Date(first.expiresAt)),
      user_id: userId,
    };
    writeFileAtomic(paths.session, JSON.stringify(session, null, 2), 0o600);
    const yamlWritten = !fs.existsSync(paths.yaml);
    if (yamlWritten) writeFileAtomic(paths.yaml, bridgeYaml(paths, durable), 0o644);

    const state = {
      pid: process.pid,
      dir,
      started_at: rfc3339(new Date()),
      user_id: userId,
      durable: durable ? { stream: durableStream, store: paths.jetstream, replicas: nats.members.length } : null,
      nats: {
        pid: nats.child.pid,
        port: nats.port,
        url: natsURLs[0],
        ...(cluster
          ? { cluster: nats.members.map((m, i) => ({ pid: m.child.pid, url: natsURLs[i], log: m.log, store: m.store })) }
          : {}),
        ws_port: nats.wsPort,
        program: natsServer,
        log: paths.natsLog,
      },
      web: { port: webPort, url: `${origins[0]}/`, host: web.host, token_required: Boolean(web.token) },
      idp: { port: idpPort, issuer },
      backend: { port: backendPort, url: brainURL },
      session_file: paths.session,
      bridge_config: paths.yaml,
      workspace: paths.workspace,
      ready: true,
    };
    writeFileAtomic(paths.state, `${JSON.stringify(state, null, 2)}\n`, 0o600);
    return { state, yamlWritten, stop, tokens, natsChild: nats.child, natsChildren: nats.members.map((m) => m.child) };
  } catch (err) {
    await stop();
    throw err;
  }
}

export function describePlatform(state, { yamlWritten = true } = {}) {
  const home = os.homedir();
  const short = (p) => (p.startsWith(`${home}/`) ? `~${p.slice(home.length)}` : p);
  return [
    `local platform for user ${state.user_id} (pid ${state.pid})`,
    ...(state.nats.cluster
      ? state.nats.cluster.map(
          (m, i) =>
            `  nats ${i + 1}     ${m.url}  (nats-server pid ${m.pid}, log ${short(m.log)}, store ${short(m.store)})`,
        )
      : [`  nats       ${state.nats.url}  (nats-server pid ${state.nats.pid}, log ${short(state.nats.log)})`]),
    ...(state.durable
      ? [
          state.nats.cluster
            ? `  durable    stream ${state.durable.stream}, ${state.durable.replicas} replicas on the cluster mirn-dev`
            : `  durable    stream ${state.durable.stream}, store ${short(state.durable.store)}`,
        ]
      : []),
    `  issuer     ${state.idp.issuer}  (OpenID Connect discovery, refresh-token grant)`,
    `  backend    ${state.backend.url}/api/conversations`,
    state.web
      ? `  web        ${state.web.url}  (browser client; bus over WebSocket port ${state.nats.ws_port}${state.web.token_required ? "; needs the web token" : ""})`
      : null,
    `  session    ${short(state.session_file)}`,
    `  bridges    ${short(state.bridge_config)}${yamlWritten ? "" : " (kept as it was)"}  (profile demo)`,
    `  workspace  ${short(state.workspace)}`,
  ]
    .filter((l) => l !== null)
    .join("\n");
}

// The process ids of the platform's nats-servers.
function natsPids(state) {
  if (state.nats?.cluster) return state.nats.cluster.map((m) => m.pid);
  return state.nats?.pid ? [state.nats.pid] : [];
}

// Stops the platform of `dir` started earlier (in the foreground or detached).
export async function stopPlatform(dir) {
  const paths = platformPaths(dir);
  if (!fs.existsSync(paths.state)) return { running: false };
  const state = readJSON(paths.state);
  if (!pidAlive(state.pid)) {
    // The platform died without cleaning up; take its nats-servers down too.
    for (const pid of natsPids(state)) if (pidAlive(pid)) process.kill(pid, "SIGTERM");
    fs.rmSync(paths.state, { force: true });
    return { running: false, stale: true };
  }
  process.kill(state.pid, "SIGTERM");
  if (!(await waitForExit(state.pid, 10000))) {
    process.kill(state.pid, "SIGKILL");
    for (const pid of natsPids(state)) if (pidAlive(pid)) process.kill(pid, "SIGKILL");
    await waitForExit(state.pid, 2000);
    fs.rmSync(paths.state, { force: true });
  }
  await sleep(0);
  return { running: true, pid: state.pid };
}
