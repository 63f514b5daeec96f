// The web client: signs in to the local platform, finds the user's bridges on
// the bus and keeps watching them, lists and creates conversations at the
// backend, and runs the open conversation (conversation.js) with its
// composer and session controls.

import { Bridges } from "/app/bridges.js";
import { Bus } from "/app/bus.js";
import { Composer } from "/app/composer.js";
import { SessionBar, SessionList } from "/app/controls.js";
import { awayText, Conversation } from "/app/conversation.js";
import { ConversationList, titleOf } from "/app/conversations.js";
import { Attention } from "/app/notify.js";
import { conversationsAPI, fetchSession, keepFresh, recordSession, rememberWebToken } from "/app/platform.js";
import { ConversationIndex } from "/app/store.js";
import { button } from "/app/dom.js";

const $ = (id) => document.getElementById(id);

const app = {
  session: null, // what /session handed out
  bus: null,
  bridges: null,
  index: null,
  list: null,
  conv: null, // the open Conversation
  composer: null,
  bar: null,
  sessions: null,
  attention: null,
};

function setStatus(text, state) {
  const s = $("status");
  s.textContent = text;
  s.dataset.state = state;
}

function connectedStatus() {
  setStatus(`connected as ${app.session.user_id}`, "ok");
}

// Says `text` to a screen reader: the newest message, once.
function announce(text) {
  $("announce").textContent = text;
}

// ---------- conversations ----------

async function refreshConversations() {
  try {
    app.list.setConversations((await conversationsAPI(app.session, "GET")).conversations ?? []);
  } catch (err) {
    $("conversations").replaceChildren(Object.assign(document.createElement("li"), { className: "error", textContent: err.message }));
  }
}

async function newConversation() {
  const bridge = app.bridges.selected;
  if (!bridge) return;
  try {
    const created = await conversationsAPI(app.session, "POST", { type: "acp", acp_bridge: bridge });
    app.list.add({ ...created, acp_bridge: bridge });
    await openConversation(created.id, bridge);
  } catch (err) {
    $("conv-meta").textContent = err.message;
  }
}

function drawHeader() {
  const c = app.conv;
  if (!c) return;
  $("conv-title").textContent = titleOf(app.index.get(c.id));
  const online = app.bridges.online(c.bridge);
  const meta = $("conv-meta");
  meta.replaceChildren(`Conversation ${c.id} · bridge ${c.bridge}`);
  if (online === false) {
    const b = document.createElement("span");
    b.className = "badge offline";
    b.textContent = "offline";
    meta.append(" ", b);
  }
  if (c.stream) meta.append(` · history from stream ${c.stream}`);
}

function updateComposer() {
  const c = app.conv;
  if (!c?.view) return;
  const running = c.view.running();
  $("cancel").hidden = !running;
  $("session-line").textContent = c.sessionId
    ? `Agent session ${c.sessionId}; prompts continue it.`
    : "A new agent session starts with the next prompt.";
  const info = app.bridges.info(c.bridge);
  const extended = (info?.protocol ?? 0) >= 2;
  app.composer.setCapabilities(extended && info.extensions?.includes("attachments") ? info.prompt_capabilities ?? {} : null);
  $("list-sessions").hidden = !(extended && info.session_capabilities?.list);
  $("composer-hint").dataset.busy = running ? "yes" : "no";
}

function sessionState(p) {
  app.bar.take(p);
  if (p.kind === "commands") app.composer.setCommands(p.commands);
}

// Opens the conversation `id` of `bridge`, closing the one that was open.
async function openConversation(id, bridge) {
  app.conv?.close();
  app.bar.reset();
  app.sessions.clear();
  app.composer.setCommands([]);
  app.composer.say("");
  const conv = new Conversation(id, bridge, {
    bus: app.bus,
    user: app.session.user_id,
    transcript: $("transcript"),
    check: (b) => app.bridges.check(b),
    knownSession: app.list.get(id)?.acp_session_id || null,
    sessionChanged: (sessionId) => {
      app.list.setSession(id, sessionId);
      recordSession(app.session, id, sessionId).catch((err) => {
        $("conv-meta").textContent = `The agent session was not recorded for other pages: ${err.message}`;
      });
    },
    sessionState,
    learnTitle: (env) => {
      if (app.index.learn(id, env)) {
        app.list.changed(id);
        if (app.conv === conv) drawHeader();
      }
    },
    attention: (what, text) => {
      app.attention.raise(what, text);
      announce(text);
    },
    turnEnded: (_turn, env) => {
      const text = env.error ? `The turn failed: ${env.error}` : `The agent answered: ${String(env.payload?.answer ?? "").slice(0, 300)}`;
      app.attention.raise("turn", text);
      announce(text);
    },
    retry: (payload) => submit({ question: payload.question, attachments: payload.attachments ?? [] }),
    changed: () => {
      if (app.conv !== conv) return;
      updateComposer();
      if (conv.caughtUp && app.index.setRunning(id, Boolean(conv.view.running()))) app.list.changed(id);
    },
    readOK: () => {
      if (conv.readError) {
        conv.readError = false;
        connectedStatus();
      }
    },
    readError: (err) => {
      conv.readError = true;
      setStatus(`reading stream ${conv.stream}: ${err.message}; retrying`, "error");
    },
  });
  app.conv = conv;
  localStorage.setItem("mirn-acp:current", JSON.stringify({ user: app.session.user_id, id, bridge }));
  app.list.select(id);
  $("composer").hidden = false;
  // Nothing is sent before the page listens: the turn's first messages would go by unseen.
  $("send").disabled = true;
  drawHeader();
  try {
    await conv.open();
  } catch (err) {
    if (app.conv === conv) $("conv-meta").textContent = `Conversation ${id}: ${err.message}`;
    return;
  }
  if (app.conv !== conv) return;
  drawHeader();
  $("send").disabled = false;
  updateComposer();
  offerHistory(conv);
  document.body.classList.remove("side-open");
  $("menu").setAttribute("aria-expanded", "false");
}

// Sends what the composer holds (or `draft`, a retried prompt) after a ping
// has shown that the bridge is there; otherwise says so and keeps the text.
async function submit(draft = null) {
  const c = app.conv;
  if (!c?.feed) return;
  const d = draft ?? app.composer.draft();
  if (!d.question) {
    if (d.attachments.length) app.composer.say("Write a question to go with the attachment.");
    return;
  }
  $("send").disabled = true;
  try {
    const r = await app.bridges.check(c.bridge);
    if (app.conv !== c) return;
    if (r.error) {
      app.composer.say(`Not sent: the bridge ${c.bridge} is not answering (${r.error}). The prompt stays in the box.`);
      return;
    }
    try {
      c.prompt({ ...d, cwd: $("cwd").value.trim() });
    } catch (err) {
      app.composer.say(`Not sent: ${err.message}.`);
      return;
    }
    if (!draft) app.composer.clear();
  } finally {
    $("send").disabled = false;
    drawHeader();
  }
}

async function listSessions() {
  const c = app.conv;
  if (!c) return;
  app.sessions.loading();
  try {
    const r = await c.control("list_sessions", {});
    if (app.conv === c) app.sessions.show(Array.isArray(r.sessions) ? r.sessions : [], c.sessionId);
  } catch (err) {
    if (app.conv === c) app.sessions.failed(`The agent's sessions: ${err.message}`);
  }
}

async function openAgentSession(s) {
  const c = app.conv;
  if (!c) return;
  try {
    const payload = { acp_session_id: s.acp_session_id };
    if (s.cwd) payload.cwd = s.cwd;
    await c.control("open_session", payload);
    if (app.conv !== c) return;
    app.sessions.clear();
    $("session-details").open = false;
    $("prompt").focus();
  } catch (err) {
    if (app.conv === c) app.sessions.failed(`Not opened: ${err.message}`);
  }
}

// A conversation that another browser ran: when the agent can load its
// session, the note about the unseen messages offers the agent's replay.
function offerHistory(conv) {
  const info = app.bridges.info(conv.bridge);
  const note = [...$("transcript").querySelectorAll(".away-notice")].pop();
  if (!conv.unseenHistory || !note || !info?.session_capabilities?.load) return;
  const show = button("Show its history", async () => {
    show.disabled = true;
    try {
      await conv.control("open_session", { acp_session_id: conv.unseenHistory });
      show.remove();
    } catch (err) {
      show.disabled = false;
      note.append(` Not shown: ${err.message}.`);
    }
  }, "show-history");
  note.append(" ", show);
}

// ---------- start ----------

function wire() {
  $("menu").addEventListener("click", () => {
    const open = document.body.classList.toggle("side-open");
    $("menu").setAttribute("aria-expanded", String(open));
  });
  $("refresh-bridges").addEventListener("click", () => app.bridges?.lookAgain());
  $("new-conversation").addEventListener("click", newConversation);
  $("composer").addEventListener("submit", (e) => {
    e.preventDefault();
    submit();
  });
  $("cancel").addEventListener("click", () => {
    app.conv?.cancel();
    $("prompt").focus();
  });
  $("new-session").addEventListener("click", () => {
    app.conv?.newSession();
    updateComposer();
  });
  $("list-sessions").addEventListener("click", listSessions);
  // A phone that slept may hold a connection that died meanwhile: read on.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") app.conv?.feed?.resume?.();
  });
  $("signin-form").addEventListener("submit", (e) => {
    e.preventDefault();
    rememberWebToken($("signin-token").value);
    start();
  });
  app.composer = new Composer({
    box: $("prompt"),
    send: $("send"),
    slash: $("slash"),
    attach: $("attach"),
    file: $("file"),
    chips: $("attachments"),
    note: $("composer-note"),
    hint: $("composer-hint"),
    onSend: () => submit(),
  });
  app.bar = new SessionBar({
    bar: $("session-bar"),
    modeLabel: $("mode-label"),
    modePicker: $("mode-picker"),
    configBox: $("config-pickers"),
    meterBox: $("meter-box"),
    meter: $("meter"),
    meterText: $("meter-text"),
    note: $("control-note"),
    onSetMode: async (modeId) => {
      const c = app.conv;
      const r = await c.control("set_mode", { acp_session_id: c.sessionId ?? undefined, mode_id: modeId });
      app.bar.take({ kind: "mode", current_mode_id: r.current_mode_id ?? modeId });
    },
    onSetOption: async (configId, value) => {
      const c = app.conv;
      const r = await c.control("set_config_option", { acp_session_id: c.sessionId ?? undefined, config_id: configId, value });
      if (Array.isArray(r.config_options)) app.bar.take({ kind: "config_options", config_options: r.config_options });
    },
  });
  app.sessions = new SessionList({ list: $("sessions"), onOpen: openAgentSession });
  app.attention = new Attention($("notify"));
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
    keepFresh(app.session, (message) => setStatus(message, "error"));
    setStatus("connecting to the bus", "busy");
    app.bus = await Bus.open({
      url: app.session.ws_url,
      token: app.session.ws_token,
      user: app.session.user_id,
      onStatus: (type) => {
        if (type === "disconnect") setStatus("bus connection lost; reconnecting", "error");
        if (type === "reconnect") {
          connectedStatus();
          const c = app.conv;
          if (c?.feed?.resume) c.feed.resume();
          else if (c?.log) c.note(awayText);
          app.bridges.lookAgain();
        }
        if (type === "closed") setStatus("bus connection closed", "error");
      },
    });
    connectedStatus();
    app.index = new ConversationIndex(localStorage, app.session.user_id);
    app.list = new ConversationList({ list: $("conversations"), search: $("search"), index: app.index, onOpen: openConversation });
    app.bridges = new Bridges({
      bus: app.bus,
      list: $("bridges"),
      announce,
      onSelect: (id) => {
        $("new-conversation").disabled = !id;
        $("new-conversation").title = id ? `a new conversation with bridge ${id}` : "no bridge";
      },
      onChange: (id) => {
        if (app.conv?.bridge === id) drawHeader();
        updateComposer();
      },
    });
    app.bus.watch((where, env) => {
      if (!app.index.take(where.conversation, env)) return;
      app.list.changed(where.conversation);
      if (app.conv?.id === where.conversation) drawHeader();
    });
    // Discovery shows each bridge as it answers; nothing waits for it.
    app.bridges.lookAgain();
    app.bridges.every();
    setInterval(() => app.list.render(), 30000);
    await refreshConversations();
    const cur = JSON.parse(localStorage.getItem("mirn-acp:current") ?? "null");
    if (cur && cur.user === app.session.user_id) await openConversation(cur.id, cur.bridge);
    document.body.dataset.ready = "yes";
  } catch (err) {
    setStatus(`failed: ${err.message}`, "error");
  }
}

wire();
start();
