// The web client: signs in to the local platform, finds the user's bridges on
// the bus, lists and creates conversations at the backend, and runs turns.

import { Bus, CoreFeed, StreamFeed } from "/app/bus.js";
import { ConversationView } from "/app/render.js";
import { ConversationLog } from "/app/store.js";
import { envelope, ulid } from "/app/wire.js";

const $ = (id) => document.getElementById(id);
const awayText =
  "Updates that were published while this page was away are not shown: the bus keeps no history for it (core mode). What follows is live.";

const app = {
  session: null, // what /session handed out
  bus: null,
  bridges: new Map(), // bridge id -> info
  selectedBridge: null,
  conv: null, // { id, bridge, log, view, feed, resumable }
};

function setStatus(text, state) {
  const s = $("status");
  s.textContent = text;
  s.dataset.state = state;
}

function li(cls, ...children) {
  const e = document.createElement("li");
  if (cls) e.className = cls;
  e.append(...children);
  return e;
}

function span(cls, text) {
  const e = document.createElement("span");
  e.className = cls;
  e.textContent = text;
  return e;
}

function button(text, onClick, cls = "") {
  const b = document.createElement("button");
  b.type = "button";
  b.className = cls;
  b.textContent = text;
  b.addEventListener("click", onClick);
  return b;
}

// ---------- signing in ----------

function webToken() {
  const m = /(?:^|[#&])token=([^&]+)/.exec(location.hash);
  if (m) {
    sessionStorage.setItem("mirn-acp:web-token", decodeURIComponent(m[1]));
    history.replaceState(null, "", location.pathname);
  }
  return sessionStorage.getItem("mirn-acp:web-token");
}

async function fetchSession() {
  const token = webToken();
  const res = await fetch("/session", { headers: token ? { Authorization: `Bearer ${token}` } : {} });
  if (res.status === 401) return null;
  if (!res.ok) throw new Error(`the platform refused a session: HTTP ${res.status}`);
  return res.json();
}

function scheduleRefresh() {
  const s = app.session;
  const ttl = s.expires_in ?? 3600;
  const inMs = Math.max(1, ttl - Math.min(30, ttl / 5)) * 1000;
  setTimeout(async () => {
    try {
      const res = await fetch(s.token_endpoint, {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: new URLSearchParams({ grant_type: "refresh_token", refresh_token: s.refresh_token, client_id: s.client_id }),
      });
      const body = await res.json();
      if (!res.ok || !body.access_token) throw new Error(body.error_description ?? `HTTP ${res.status}`);
      s.access_token = body.access_token;
      s.refresh_token = body.refresh_token ?? s.refresh_token;
      s.expires_in = body.expires_in ?? s.expires_in;
    } catch (err) {
      setStatus(`token refresh failed: ${err.message}; reload the page`, "error");
      return;
    }
    scheduleRefresh();
  }, inMs);
}

async function api(method, body) {
  const headers = { Authorization: `Bearer ${app.session.access_token}`, Accept: "application/json" };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch("/api/conversations", { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (!res.ok) throw new Error(`backend answered HTTP ${res.status}: ${text}`);
  return JSON.parse(text);
}

// ---------- bridges ----------

async function refreshBridges() {
  const list = $("bridges");
  list.replaceChildren(li("muted", "looking for bridges…"));
  const found = await app.bus.discover();
  app.bridges = new Map(found.map((b) => [b.bridge_id, b]));
  list.replaceChildren();
  if (found.length === 0) list.append(li("muted", "No bridge answered. Is `mirn-acp serve` running?"));
  for (const b of found) {
    const pingOut = span("ping", "");
    const item = li(
      "bridge",
      span("name", b.bridge_id),
      span("detail", `profile ${b.profile}${b.host ? ` · ${b.host}` : ""}${b.agent ? ` · ${b.agent}` : ""}`),
      b.default_cwd ? span("detail", b.default_cwd) : "",
      button("Ping", async () => {
        pingOut.textContent = "…";
        const r = await app.bus.ping(b.bridge_id);
        pingOut.textContent = r.error ? `no answer: ${r.error}` : `up (profile ${r.profile}, ${r.ms} ms)`;
        pingOut.dataset.ok = r.error ? "no" : "yes";
      }),
      pingOut,
    );
    item.dataset.bridge = b.bridge_id;
    item.addEventListener("click", (e) => {
      if (e.target.tagName !== "BUTTON") selectBridge(b.bridge_id);
    });
    list.append(item);
  }
  if (!app.selectedBridge || !app.bridges.has(app.selectedBridge)) selectBridge(found[0]?.bridge_id ?? null);
  else selectBridge(app.selectedBridge);
}

function selectBridge(id) {
  app.selectedBridge = id;
  for (const e of $("bridges").querySelectorAll(".bridge")) e.classList.toggle("selected", e.dataset.bridge === id);
  $("new-conversation").disabled = !id;
  $("new-conversation").title = id ? `a new conversation with bridge ${id}` : "no bridge";
}

// ---------- conversations ----------

async function refreshConversations() {
  const list = $("conversations");
  let convs;
  try {
    convs = (await api("GET")).conversations ?? [];
  } catch (err) {
    list.replaceChildren(li("error", err.message));
    return;
  }
  list.replaceChildren();
  const acp = convs.filter((c) => c.acp_bridge).reverse();
  if (acp.length === 0) list.append(li("muted", "No conversations yet."));
  for (const c of acp) {
    const item = li("conversation", span("name", c.id), span("detail", `bridge ${c.acp_bridge} · ${c.updated_at ?? ""}`));
    item.dataset.conversation = c.id;
    item.classList.toggle("selected", app.conv?.id === c.id);
    item.addEventListener("click", () => openConversation(c.id, c.acp_bridge));
    list.append(item);
  }
}

async function newConversation() {
  const bridge = app.selectedBridge;
  if (!bridge) return;
  try {
    const created = await api("POST", { type: "acp", acp_bridge: bridge });
    await refreshConversations();
    await openConversation(created.id, bridge);
  } catch (err) {
    $("conv-head").textContent = err.message;
  }
}

function updateComposer() {
  const c = app.conv;
  const running = c?.view?.running();
  $("cancel").hidden = !running;
  $("session-line").textContent = c?.log?.sessionId
    ? `Agent session ${c.log.sessionId}; prompts continue it.`
    : "A new agent session starts with the next prompt.";
}

function receive(env, seq) {
  const c = app.conv;
  if (!c || !c.log.add(env, seq)) return; // seen before: shown once
  const t = c.view.root;
  const following = t.scrollHeight - t.scrollTop - t.clientHeight < 80;
  c.view.apply(env);
  if (env.type === "session_started" && env.payload?.acp_session_id && c.log.sessionNewerAt(seq)) {
    c.log.setSession(env.payload.acp_session_id, seq);
  }
  updateComposer();
  // Follow the turn only while the reader is at the end, so that nothing moves under a finger.
  if (following) t.scrollTop = t.scrollHeight;
}

// A conversation that a stream keeps is read from it, from its first message
// on every open (the page keeps no copy), and resumes where it stopped after a
// dropped connection. Otherwise the page shows what it kept and what comes
// live, and says that it missed what went by while it was away.
async function openConversation(id, bridge) {
  app.conv?.feed?.close();
  const conv = { id, bridge, log: null, view: null, feed: null, resumable: false };
  app.conv = conv;
  localStorage.setItem("mirn-acp:current", JSON.stringify({ user: app.session.user_id, id, bridge }));
  for (const e of $("conversations").querySelectorAll(".conversation")) e.classList.toggle("selected", e.dataset.conversation === id);
  $("conv-head").textContent = `Conversation ${id} · bridge ${bridge}`;
  $("composer").hidden = false;
  // Nothing is sent before the page listens: the turn's first messages would go by unseen.
  $("send").disabled = true;
  const stream = await app.bus.historyStream(bridge, id);
  if (app.conv !== conv) return;
  const feed = stream ? new StreamFeed(app.bus, stream) : new CoreFeed(app.bus);
  conv.resumable = feed.resumable;
  conv.log = new ConversationLog(localStorage, app.session.user_id, id, { keepEntries: !feed.resumable });
  conv.view = new ConversationView($("transcript"), { answer });
  if (stream) $("conv-head").textContent += ` · history from stream ${stream}`;
  for (const { env } of conv.log.entries) conv.view.apply(env);
  if (conv.log.entries.length > 0 && !feed.resumable) conv.view.notice(awayText);
  try {
    conv.feed = await feed.open({
      bridge,
      conversation: id,
      after: conv.log.lastSeq,
      onEnvelope: (env, seq) => {
        if (app.conv !== conv) return;
        if (conv.readError) {
          conv.readError = false;
          setStatus(`connected as ${app.session.user_id}`, "ok");
        }
        receive(env, seq);
      },
      onError: (err) => {
        conv.readError = true;
        setStatus(`reading stream ${stream}: ${err.message}; retrying`, "error");
      },
    });
  } catch (err) {
    if (app.conv === conv) $("conv-head").textContent = `Conversation ${id}: ${err.message}`;
    return;
  }
  if (app.conv !== conv) {
    conv.feed.close(); // another conversation was opened meanwhile
    return;
  }
  $("send").disabled = false;
  updateComposer();
  document.body.classList.remove("side-open");
}

// Records an envelope of ours and sends it to the bridge.
function send(env) {
  const c = app.conv;
  receive(env, null);
  app.bus.publish(c.bridge, c.id, env);
}

function answer(turnId, permissionId, choice) {
  send(envelope(turnId, "permission_response", { permission_id: permissionId, ...choice }));
}

function sendPrompt() {
  const c = app.conv;
  const question = $("prompt").value.trim();
  if (!c || !c.feed || !question) return;
  const payload = { question };
  if (c.log.sessionId) payload.acp_session_id = c.log.sessionId;
  else if ($("cwd").value.trim()) payload.cwd = $("cwd").value.trim();
  $("prompt").value = "";
  send(envelope(ulid(), "prompt", payload));
}

const cancelGraceMs = 5000;

function cancelTurn() {
  const c = app.conv;
  const turn = c?.view?.running();
  if (!turn) return;
  send(envelope(turn.turnId, "cancel"));
  // Open questions of the turn are withdrawn with it.
  for (const id of turn.pendingPermissions()) answer(turn.turnId, id, { cancelled: true });
  // A turn whose result went by while the page was away never ends here; once
  // the bridge has had time to answer the cancel, the page stops waiting for
  // it. A page that reads the stream sees every result.
  if (c.resumable) return;
  setTimeout(() => {
    if (app.conv !== c || turn.ended) return;
    const text = "No result arrived after the cancel: the turn most likely ended while this page was away.";
    receive(envelope(turn.turnId, "local_unseen_end", { text }), null);
  }, cancelGraceMs);
}

// ---------- start ----------

function wire() {
  $("menu").addEventListener("click", () => {
    const open = document.body.classList.toggle("side-open");
    $("menu").setAttribute("aria-expanded", String(open));
  });
  $("refresh-bridges").addEventListener("click", refreshBridges);
  $("new-conversation").addEventListener("click", newConversation);
  $("composer").addEventListener("submit", (e) => {
    e.preventDefault();
    sendPrompt();
  });
  $("prompt").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      sendPrompt();
    }
  });
  $("cancel").addEventListener("click", cancelTurn);
  $("new-session").addEventListener("click", () => {
    app.conv?.log?.setSession(null, app.conv.feed?.lastSeq ?? null);
    updateComposer();
  });
  // A phone that slept may hold a connection that died meanwhile: read on.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") app.conv?.feed?.resume?.();
  });
  $("signin-form").addEventListener("submit", (e) => {
    e.preventDefault();
    sessionStorage.setItem("mirn-acp:web-token", $("signin-token").value);
    start();
  });
}

async function start() {
  try {
    setStatus("signing in", "busy");
    app.session = await fetchSession();
    if (!app.session) {
      $("signin").hidden = false;
      setStatus("needs the web token", "error");
      return;
    }
    $("signin").hidden = true;
    scheduleRefresh();
    setStatus("connecting to the bus", "busy");
    app.bus = await Bus.open({
      url: app.session.ws_url,
      token: app.session.ws_token,
      user: app.session.user_id,
      onStatus: (type) => {
        if (type === "disconnect") setStatus("bus connection lost; reconnecting", "error");
        if (type === "reconnect") {
          setStatus(`connected as ${app.session.user_id}`, "ok");
          const feed = app.conv?.feed;
          if (feed?.resume) feed.resume();
          else app.conv?.view?.notice(awayText);
        }
        if (type === "closed") setStatus("bus connection closed", "error");
      },
    });
    setStatus(`connected as ${app.session.user_id}`, "ok");
    await Promise.all([refreshBridges(), refreshConversations()]);
    const cur = JSON.parse(localStorage.getItem("mirn-acp:current") ?? "null");
    if (cur && cur.user === app.session.user_id) await openConversation(cur.id, cur.bridge);
    document.body.dataset.ready = "yes";
  } catch (err) {
    setStatus(`failed: ${err.message}`, "error");
  }
}

wire();
start();
