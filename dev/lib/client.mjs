// The platform side of the bus, for a terminal: discovers bridges, pings them,
// sends prompts to a conversation and renders the turn as it streams back,
// answering the agent's permission requests from the terminal, a script or
// automatically.
//
// When a JetStream stream keeps the conversation (durable delivery), a turn is
// read from the stream rather than from core subjects, and the stream
// sequence of every message handled is recorded in the platform's directory
// (a cursor per conversation): after a reconnect the reader goes on from
// there, and after a restart `client resume` (or `chat`) follows the turn on
// from there, so nothing is missed and nothing is shown twice.

import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { connect, createInbox, Empty, StringCodec } from "nats";
import { firstAnswer, isJetStreamAck } from "../web/wire.js";
import { readJSON, rfc3339, ulid, UsageError, writeFileAtomic } from "./util.mjs";

const sc = StringCodec();

export function loadSession(dir) {
  const file = path.join(dir, "config.json");
  let cfg;
  try {
    cfg = readJSON(file);
  } catch (err) {
    throw new Error(`read ${file}: ${err.message} (start the platform with: mirn-dev up --dir ${dir})`);
  }
  if (!cfg.nats_url || !cfg.user_id) throw new Error(`${file} has no nats_url or user_id`);
  return { file, cfg };
}

export async function connectBus(cfg) {
  try {
    // A turn being followed waits for the bus to come back rather than give up.
    // A cluster's session lists its servers separated by commas.
    return await connect({
      servers: cfg.nats_url.split(","),
      name: "mirn-dev-client",
      timeout: 5000,
      maxReconnectAttempts: -1,
    });
  } catch (err) {
    throw new Error(`connect to ${cfg.nats_url}: ${err.message}`);
  }
}

export async function discover(nc, user, waitMs = 500) {
  const inbox = createInbox();
  const answers = [];
  const sub = nc.subscribe(inbox, {
    callback: (err, msg) => {
      // The server's "no responders" status arrives on the inbox too, and a
      // stream that captures the subject answers with its acknowledgement:
      // neither is a bridge.
      if (err || msg.headers?.code >= 300 || msg.data.length === 0) return;
      const text = sc.decode(msg.data);
      if (isJetStreamAck(text)) return;
      try {
        const info = JSON.parse(text);
        if (typeof info?.bridge_id === "string" && info.bridge_id !== "") answers.push(info);
        else answers.push({ unparsable: text });
      } catch {
        answers.push({ unparsable: text });
      }
    },
  });
  nc.publish(`mirn.acp.${user}.discover`, Empty, { reply: inbox });
  await nc.flush();
  await new Promise((r) => setTimeout(r, waitMs));
  sub.unsubscribe();
  return answers;
}

// The profile name the bridge answers with, or an Error describing why there is none.
export async function ping(nc, user, bridge, timeoutMs = 2000) {
  const subject = `mirn.acp.${user}.${bridge}.ping`;
  // Not nc.request: its first answer may be a stream's acknowledgement.
  const r = await firstAnswer(nc, { createInbox, Empty }, subject, timeoutMs);
  if (r.data) return { subject, profile: sc.decode(r.data) };
  const why = r.error === "503" ? "no bridge subscribed" : `no answer within ${timeoutMs} ms`;
  return { subject, error: `${why} on ${subject}` };
}

// ---------- reading a conversation from its stream ----------

// How long a JetStream request is asked again while a cluster elects a
// leader (its answers meanwhile: a time-out, or "temporarily unavailable").
const electionMs = 30000;

function duringElection(err) {
  return err?.code === "TIMEOUT" || err?.api_error?.err_code === 10008 || /temporarily unavailable/i.test(err?.message);
}

// The name of the JetStream stream that captures `subject`, or null when the
// bus keeps no history for it (no JetStream, or no such stream).
export async function historyStream(nc, subject) {
  const deadline = Date.now() + electionMs;
  for (;;) {
    try {
      const jsm = await nc.jetstreamManager({ timeout: 3000 });
      return await jsm.streams.find(subject);
    } catch (err) {
      if (!duringElection(err) || Date.now() > deadline) return null;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }
}

// Publishes `data` to the stream with the message id `msgID`, again (the
// stream keeps one copy) while the stream has no leader, for up to 30 s.
async function publishStored(nc, subject, data, msgID) {
  const js = nc.jetstream();
  const deadline = Date.now() + electionMs;
  for (;;) {
    try {
      return await js.publish(subject, data, { msgID, timeout: 2000 });
    } catch (err) {
      if (Date.now() > deadline) throw err;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }
}

// Where a conversation's cursor is kept: the stream sequence of the last
// message handled and the turn that was being followed.
export function cursorFile(dir, bridge, conversation) {
  const name = `${encodeURIComponent(bridge)}.${encodeURIComponent(conversation)}.json`;
  return path.join(dir, "platform", "client", name);
}

export class Cursor {
  constructor(file) {
    this.file = file;
  }

  // { stream, turn_id, last_seq, done } or null.
  load() {
    try {
      const c = readJSON(this.file);
      if (typeof c.turn_id === "string" && Number.isInteger(c.last_seq) && c.last_seq >= 0) return c;
    } catch {
      // none yet, or unreadable
    }
    return null;
  }

  save(c) {
    writeFileAtomic(this.file, `${JSON.stringify(c)}\n`, 0o600);
  }
}

const retryMs = 1000;
const consumerStartMs = 3000;

// Reads `filter` of `stream` from the message after sequence `after`, in
// stream order, calling handle(msg) for each; a sequence is handled once.
// The consumer is made again from the last sequence handled when the
// connection comes back or reading fails. Returns { stop() }.
export function readStream(nc, stream, filter, after, handle, onError) {
  const js = nc.jetstream();
  let last = after;
  let iter = null;
  let stopped = false;
  let restart = false;
  let wake = null;
  const status = nc.status();
  (async () => {
    for await (const s of status) {
      if (s.type === "reconnect" && !stopped) {
        restart = true;
        iter?.stop();
      }
    }
  })();
  const pause = () =>
    new Promise((resolve) => {
      const t = setTimeout(resolve, retryMs);
      wake = () => {
        clearTimeout(t);
        resolve();
      };
    });
  (async () => {
    while (!stopped) {
      try {
        const consumer = await js.consumers.get(stream, { filterSubjects: filter, opt_start_seq: last + 1 });
        // A cluster that lost a server may still place the consumer there,
        // where it never starts: one that does not start in time is made again.
        const starting = consumer.consume();
        iter = await Promise.race([starting, new Promise((resolve) => setTimeout(() => resolve(null), consumerStartMs))]);
        if (!iter) {
          starting.then(
            (late) => late.stop(),
            () => {},
          );
          throw new Error("the stream's consumer did not start; making it again");
        }
        if (stopped) break;
        for await (const m of iter) {
          if (m.seq <= last) continue;
          last = m.seq;
          handle(m);
        }
      } catch (err) {
        if (!stopped) onError?.(err);
      }
      iter?.stop();
      iter = null;
      if (stopped) break;
      if (restart) restart = false;
      else await pause();
    }
  })();
  return {
    stop() {
      stopped = true;
      status.stop();
      wake?.();
      iter?.stop();
    },
  };
}

// ---------- rendering ----------

// Writes streamed text and event lines, keeping event lines on lines of their own.
class Screen {
  constructor(out = process.stdout) {
    this.out = out;
    this.atLineStart = true;
  }
  text(t) {
    if (!t) return;
    this.out.write(t);
    this.atLineStart = t.endsWith("\n");
  }
  line(t = "") {
    if (!this.atLineStart) this.out.write("\n");
    this.out.write(`${t}\n`);
    this.atLineStart = true;
  }
}

function splitLines(text) {
  if (!text) return [];
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines;
}

// A line diff by longest common subsequence; falls back to "all removed, all added" for big texts.
export function diffLines(oldText, newText) {
  const a = splitLines(oldText);
  const b = splitLines(newText);
  if (a.length * b.length > 250000) {
    return [...a.map((l) => `- ${l}`), ...b.map((l) => `+ ${l}`)];
  }
  const n = a.length;
  const m = b.length;
  const lcs = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      lcs[i][j] = a[i] === b[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  const out = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] === b[j]) {
      out.push(`  ${a[i]}`);
      i++;
      j++;
    } else if (j < m && (i === n || lcs[i][j + 1] >= lcs[i + 1][j])) {
      out.push(`+ ${b[j++]}`);
    } else {
      out.push(`- ${a[i++]}`);
    }
  }
  return out;
}

function renderPermission(screen, p) {
  screen.line(`[permission] ${p.title || "(untitled tool call)"}${p.tool_kind ? ` (${p.tool_kind})` : ""}`);
  for (const loc of p.locations ?? []) screen.line(`    at ${loc}`);
  for (const d of p.diffs ?? []) {
    screen.line(`    diff ${d.path}${d.old_text ? "" : " (new file)"}`);
    for (const l of diffLines(d.old_text ?? "", d.new_text ?? "")) screen.line(`      ${l}`);
  }
  const opts = p.options ?? [];
  if (opts.length === 0) screen.line("    (the agent offered no options)");
  opts.forEach((o, k) => screen.line(`    [${k + 1}] ${o.name} (${o.kind}, id ${o.option_id})`));
}

// The most lines of a tool's output or diff shown at the terminal.
const SHOWN_LINES = 20;

function showLines(screen, lines, indent) {
  for (const l of lines.slice(0, SHOWN_LINES)) screen.line(`${indent}${l}`);
  if (lines.length > SHOWN_LINES) screen.line(`${indent}… ${lines.length - SHOWN_LINES} more lines`);
}

// What a tool call shows (protocol 2): its diffs and text output.
function renderToolContent(screen, p) {
  for (const loc of p.locations ?? []) screen.line(`    at ${loc.path}${loc.line ? `:${loc.line}` : ""}`);
  for (const c of p.content ?? []) {
    if (c.type === "diff") {
      screen.line(`    diff ${c.path}${c.old_text ? "" : " (new file)"}`);
      showLines(screen, diffLines(c.old_text ?? "", c.new_text ?? ""), "      ");
    } else if (c.type === "text") {
      showLines(screen, splitLines(c.text ?? ""), "    | ");
    }
  }
}

const PLAN_MARKS = { completed: "[x]", in_progress: "[>]", pending: "[ ]" };

// What the client knows of the conversation's agent session from its
// updates: modes, config options (the model among them), commands.
export class SessionView {
  constructor() {
    this.modes = [];
    this.currentMode = "";
    this.configOptions = [];
    this.commands = [];
    this.streaming = ""; // the kind of text being streamed: message_chunk, thought_chunk, user_chunk
  }
  modelOption() {
    return this.configOptions.find((o) => o.category === "model") ?? this.configOptions.find((o) => o.id === "model");
  }
}

// Renders one update; returns the answer text it adds. Protocol 1's kinds
// look as they always did; protocol 2's come with what they carry.
export function renderUpdate(screen, p, view, toolTitles) {
  const streamText = (kind, prefix, text) => {
    if (view.streaming !== kind) {
      if (prefix) screen.line(prefix);
      view.streaming = kind;
    }
    screen.text(text ?? "");
  };
  if (p.kind !== "message_chunk" && p.kind !== "thought_chunk" && p.kind !== "user_chunk") view.streaming = "";
  switch (p.kind) {
    case "message_chunk":
      // After a thought or a replayed user message, the answer starts on a line of its own.
      if (view.streaming && view.streaming !== "message_chunk") screen.line("");
      view.streaming = "message_chunk";
      screen.text(p.text ?? "");
      return p.text ?? "";
    case "thought_chunk":
      streamText("thought_chunk", "[thought]", p.text);
      break;
    case "user_chunk":
      streamText("user_chunk", "[you]", p.text);
      break;
    case "tool_start":
      if (p.title) toolTitles.set(p.tool_call_id, p.title);
      screen.line(`[tool] ${p.title || p.tool_call_id}${p.tool_kind ? ` (${p.tool_kind})` : ""} started`);
      renderToolContent(screen, p);
      break;
    case "tool_update":
      if (p.title) toolTitles.set(p.tool_call_id, p.title);
      screen.line(`[tool] ${p.title || toolTitles.get(p.tool_call_id) || p.tool_call_id} ${p.status || "updated"}`);
      renderToolContent(screen, p);
      break;
    case "tool_end":
      screen.line(`[tool] ${p.title || toolTitles.get(p.tool_call_id) || p.tool_call_id} ${p.status}`);
      renderToolContent(screen, p);
      break;
    case "usage": {
      const tokens = p.input_tokens || p.output_tokens || p.total_tokens;
      if (!tokens || p.context_size || p.context_used || p.cost_usd) {
        const cost = p.cost_usd ? `, cost $${p.cost_usd}` : "";
        screen.line(`[usage] context ${p.context_used ?? 0}/${p.context_size ?? 0} tokens${cost}`);
      }
      if (tokens) {
        const cached = p.cached_read_tokens ? `, ${p.cached_read_tokens} cached` : "";
        screen.line(`[usage] tokens in ${p.input_tokens ?? 0}, out ${p.output_tokens ?? 0}${cached}`);
      }
      break;
    }
    case "plan":
      screen.line("[plan]");
      for (const e of p.entries ?? []) {
        screen.line(`    ${PLAN_MARKS[e.status] ?? "[?]"} ${e.content}${e.priority === "high" ? " (high)" : ""}`);
      }
      break;
    case "session_info":
      if (p.title) screen.line(`[title] ${p.title}`);
      break;
    case "mode":
      if (p.modes?.length) view.modes = p.modes;
      view.currentMode = p.current_mode_id ?? view.currentMode;
      screen.line(`[mode] ${view.currentMode}${view.modes.length ? ` (modes: ${view.modes.map((m) => m.id).join(", ")})` : ""}`);
      break;
    case "config_options": {
      view.configOptions = p.config_options ?? [];
      const shown = view.configOptions.map((o) => `${o.id}=${o.currentValue}`).join(", ");
      screen.line(`[config] ${shown}`);
      break;
    }
    case "commands":
      view.commands = p.commands ?? [];
      screen.line(`[commands] ${view.commands.map((c) => `/${c.name}`).join(" ")}`);
      break;
    default:
      screen.line(`[update] ${JSON.stringify(p)}`);
  }
  return "";
}

// Maps one written answer ("allow", "reject", an option id or kind, a number, "cancel")
// to a permission response; null when it names no option.
export function pickOption(answer, options) {
  const a = answer.trim();
  if (a === "" || a === "c" || a === "cancel") return { cancelled: true };
  const opts = options ?? [];
  const byId = opts.find((o) => o.option_id === a);
  if (byId) return { option: byId };
  const byKind = opts.find((o) => o.kind === a) ?? opts.find((o) => (o.kind ?? "").startsWith(`${a}_`));
  if (byKind) return { option: byKind };
  if (/^\d+$/.test(a)) {
    const k = Number(a) - 1;
    if (k >= 0 && k < opts.length) return { option: opts[k] };
  }
  return null;
}

// Decides permission requests: from a list of scripted answers, automatically, or by asking.
export class Answerer {
  constructor({ scripted = null, autoAllow = false, ask = null } = {}) {
    this.scripted = scripted ? [...scripted] : null;
    this.autoAllow = autoAllow;
    this.ask = ask; // async (question, signal) => line (null at end of input), or null when there is no terminal
  }

  static fromFile(file) {
    const lines = fs
      .readFileSync(file, "utf8")
      .split("\n")
      .map((l) => l.trim())
      .filter((l) => l !== "" && !l.startsWith("#"));
    return lines;
  }

  // `signal` withdraws the question (the turn was cancelled or ended).
  async decide(screen, options, signal) {
    if (this.autoAllow) {
      const o = (options ?? []).find((x) => (x.kind ?? "").startsWith("allow")) ?? (options ?? [])[0];
      if (!o) return { cancelled: true, how: "auto: nothing to allow" };
      return { option: o, how: "auto-allow" };
    }
    if (this.scripted && this.scripted.length > 0) {
      const line = this.scripted.shift();
      const pick = pickOption(line, options);
      if (!pick) {
        screen.line(`warning: scripted answer ${JSON.stringify(line)} names no option; cancelling`);
        return { cancelled: true, how: "script" };
      }
      return { ...pick, how: `script: ${line}` };
    }
    if (!this.ask) {
      screen.line("warning: no answer left and no terminal to ask; cancelling the request");
      return { cancelled: true, how: "no answer" };
    }
    for (;;) {
      const n = (options ?? []).length;
      const line = await this.ask(`    choose [${n ? `1-${n}, ` : ""}option id, c = cancel]: `, signal);
      if (signal?.aborted) return { cancelled: true, how: "withdrawn" };
      if (line === null) return { cancelled: true, how: "terminal closed" };
      const pick = pickOption(line, options);
      if (pick) return { ...pick, how: "you" };
      screen.line(`    ${JSON.stringify(line)} is not one of the options`);
    }
  }
}

// { messageId, data } of a new envelope.
function envelope(turnId, type, payload) {
  const env = { message_id: ulid(), turn_id: turnId, type };
  if (payload !== undefined) env.payload = payload;
  return { messageId: env.message_id, data: sc.encode(JSON.stringify(env)) };
}

// Runs one turn: publishes the prompt and follows the turn (followTurn).
// With `history` ({ stream, cursor }) the prompt goes through the stream and
// the turn is read from the stream, right after the prompt.
export function startTurn({
  nc,
  user,
  bridge,
  conversation,
  question,
  sessionId,
  cwd,
  answerer,
  screen,
  timeoutMs,
  history,
  attachments,
  view,
}) {
  const turnId = ulid();
  const base = `mirn.acp.${user}.${bridge}.${conversation}`;
  // This client shows everything the bridge can forward (docs/PROTOCOL.md).
  const payload = { question, protocol: 2 };
  if (sessionId) payload.acp_session_id = sessionId;
  if (cwd) payload.cwd = cwd;
  if (attachments?.length) payload.attachments = attachments;
  const prompt = envelope(turnId, "prompt", payload);
  if (!history) {
    return followTurn({ nc, base, turnId, sessionId, answerer, screen, timeoutMs, fromStart: true, sendFirst: prompt, view });
  }
  const { stream, cursor } = history;
  const accepted = publishStored(nc, `${base}.input`, prompt.data, prompt.messageId).then((ack) => {
    cursor.save({ stream, turn_id: turnId, last_seq: ack.seq, done: false });
    return { stream, cursor, after: ack.seq };
  });
  return followTurn({ nc, base, turnId, sessionId, answerer, screen, timeoutMs, fromStart: true, history: accepted, view });
}

// Sends one control message (docs/PROTOCOL.md) and renders what comes back
// for it (the history open_session replays) until its control_result.
// Resolves with { ok, payload, error }.
export function sendControl({ nc, user, bridge, conversation, type, payload, screen, view, timeoutMs = 90000 }) {
  const turnId = ulid();
  const base = `mirn.acp.${user}.${bridge}.${conversation}`;
  const toolTitles = new Map();
  return new Promise((resolve) => {
    let timer = null;
    const sub = nc.subscribe(`${base}.result`, {
      callback: (err, msg) => {
        if (err) return;
        let env;
        try {
          env = JSON.parse(sc.decode(msg.data));
        } catch {
          return;
        }
        if (env.turn_id !== turnId) return;
        if (env.type === "update") renderUpdate(screen, env.payload ?? {}, view, toolTitles);
        if (env.type !== "control_result") return;
        clearTimeout(timer);
        sub.unsubscribe();
        resolve({ ok: !env.error, error: env.error, payload: env.payload ?? {} });
      },
    });
    timer = setTimeout(() => {
      sub.unsubscribe();
      resolve({ ok: false, error: `no control_result within ${Math.round(timeoutMs / 1000)} s`, payload: {} });
    }, timeoutMs);
    nc.flush().then(() => nc.publish(`${base}.input`, envelope(turnId, type, payload).data));
  });
}

const IMAGE_TYPES = { ".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".gif": "image/gif", ".webp": "image/webp" };

// A file as a prompt attachment: an image (base64), or an embedded text file.
export function fileAttachment(file) {
  const abs = path.resolve(file);
  const data = fs.readFileSync(abs);
  const mime = IMAGE_TYPES[path.extname(abs).toLowerCase()];
  if (mime) return { type: "image", mime_type: mime, data: data.toString("base64") };
  return { type: "resource", uri: `file://${abs}`, mime_type: "text/plain", text: data.toString("utf8") };
}

// Follows a turn that was started earlier from where its cursor stands.
export function resumeTurn({ nc, user, bridge, conversation, saved, cursor, answerer, screen, timeoutMs }) {
  const base = `mirn.acp.${user}.${bridge}.${conversation}`;
  screen.line(`[resume] turn ${saved.turn_id} from stream ${saved.stream} after sequence ${saved.last_seq}`);
  const history = Promise.resolve({ stream: saved.stream, cursor, after: saved.last_seq });
  return followTurn({ nc, base, turnId: saved.turn_id, answerer, screen, timeoutMs, fromStart: false, history });
}

// Renders everything the bridge sends back for turn `turnId` until its
// result, read from core subjects (after sending `sendFirst`) or from the
// stream (`history` resolves to { stream, cursor, after }; the cursor records
// each message handled). Returns { turnId, done, cancel() }; done resolves to
// { outcome, sessionId, stopReason, error, answer } where outcome is
// "result", "error" or "timeout". cancel() can be called while it runs.
function followTurn({ nc, base, turnId, sessionId, answerer, screen, timeoutMs, fromStart, sendFirst, history, view }) {
  view ??= new SessionView();
  const inputSubject = `${base}.input`;
  const resultSubject = `${base}.result`;
  const pending = new Set(); // permission ids waiting for our answer
  const toolTitles = new Map(); // tool call id -> title from its start
  const withdraw = new AbortController(); // ends open questions when the turn is cancelled or over
  let streamed = "";
  let startedSession = null;
  let cancelSent = false;
  let finish;
  let finished = false; // the turn is over for this client: result, timeout or failure
  let resultSeen = false;
  const done = new Promise((resolve) => {
    finish = (r) => {
      finished = true;
      resolve(r);
    };
  });

  const send = (type, payload) => nc.publish(inputSubject, envelope(turnId, type, payload).data);

  const respond = (permissionId, decision) => {
    if (!pending.delete(permissionId)) return;
    if (decision.cancelled) {
      send("permission_response", { permission_id: permissionId, cancelled: true });
      screen.line(`    -> cancelled (${decision.how})`);
    } else {
      send("permission_response", { permission_id: permissionId, option_id: decision.option.option_id });
      screen.line(`    -> ${decision.option.name} [${decision.option.option_id}] (${decision.how})`);
    }
  };

  const onEnvelope = async (env, msg) => {
    if (env.turn_id !== turnId) return;
    const auth = msg.headers?.get("Authorization") ?? "";
    if (!auth.startsWith("Bearer ") || auth.length <= 7) {
      screen.line(`warning: ${env.type} message without a bearer token`);
    }
    const p = env.payload ?? {};
    switch (env.type) {
      case "update":
        streamed += renderUpdate(screen, p, view, toolTitles);
        break;
      case "permission_request": {
        pending.add(p.permission_id);
        renderPermission(screen, p);
        if (cancelSent) return respond(p.permission_id, { cancelled: true, how: "turn cancelled" });
        const decision = await answerer.decide(screen, p.options, withdraw.signal);
        respond(p.permission_id, decision);
        break;
      }
      case "session_started":
        startedSession = p.acp_session_id;
        screen.line(`[session] started ${p.acp_session_id}${p.cwd ? ` in ${p.cwd}` : ""}`);
        break;
      case "result":
        resultSeen = true;
        if (env.error) {
          screen.line(`[error] ${env.error}`);
          finish({ outcome: "error", error: env.error, sessionId: startedSession ?? sessionId, answer: streamed });
        } else {
          // A turn followed from part-way (a resume) saw only part of the chunks.
          if (fromStart && (p.answer ?? "") !== streamed) {
            screen.line("warning: the result's answer differs from the streamed message chunks");
          }
          screen.line(`[done] ${p.stop_reason || "(no stop reason)"}`);
          finish({
            outcome: "result",
            stopReason: p.stop_reason,
            sessionId: startedSession ?? sessionId,
            answer: p.answer ?? "",
          });
        }
        break;
      default:
        screen.line(`[${env.type}] ${JSON.stringify(env)}`);
    }
  };

  // Messages are handled one after another so that a permission prompt holds
  // back what follows. From a stream, the cursor moves past a message once it
  // has been handled (a question that is still open is asked again after a
  // restart), and a message stored twice is shown once.
  let chain = Promise.resolve();
  const seen = new Set();
  const handle = (msg, recorded) => {
    let env;
    try {
      env = JSON.parse(sc.decode(msg.data));
    } catch {
      screen.line(`warning: unreadable message on ${resultSubject}`);
    }
    chain = chain
      .then(() => {
        if (!env || finished || seen.has(env.message_id)) return;
        if (recorded) seen.add(env.message_id);
        return onEnvelope(env, msg);
      })
      .catch((e) => screen.line(`warning: ${e.message}`))
      .then(() => {
        if (!recorded) return;
        recorded.cursor.save({ stream: recorded.stream, turn_id: turnId, last_seq: msg.seq, done: resultSeen });
      });
  };
  let source = null;
  if (history) {
    history.then(
      (h) => {
        if (finished) return;
        const onError = (e) => {
          if (!/stream not found/i.test(e.message)) {
            screen.line(`warning: reading stream ${h.stream}: ${e.message}; retrying`);
            return;
          }
          screen.line(`[error] stream ${h.stream} is gone; the turn cannot be followed`);
          finish({ outcome: "error", error: e.message, sessionId, answer: streamed });
        };
        source = readStream(nc, h.stream, resultSubject, h.after, (m) => handle(m, h), onError);
      },
      (e) => {
        screen.line(`[error] the stream did not take the prompt: ${e.message}`);
        finish({ outcome: "error", error: e.message, sessionId, answer: "" });
      },
    );
  } else {
    const sub = nc.subscribe(resultSubject, { callback: (err, msg) => !err && handle(msg, null) });
    source = { stop: () => sub.unsubscribe() };
  }

  const timer =
    timeoutMs > 0
      ? setTimeout(() => {
          screen.line(`[timeout] no result within ${Math.round(timeoutMs / 1000)} s`);
          finish({ outcome: "timeout", sessionId: startedSession ?? sessionId, answer: streamed });
        }, timeoutMs)
      : null;

  // Subscribe before the prompt leaves so that nothing of the turn is missed.
  if (sendFirst) nc.flush().then(() => nc.publish(inputSubject, sendFirst.data));

  return {
    turnId,
    done: done.then(async (r) => {
      if (timer) clearTimeout(timer);
      withdraw.abort();
      await chain.catch(() => {});
      source?.stop();
      return r;
    }),
    cancel() {
      if (!cancelSent) {
        cancelSent = true;
        send("cancel");
        for (const id of [...pending]) respond(id, { cancelled: true, how: "turn cancelled" });
        withdraw.abort();
      }
    },
    get cancelSent() {
      return cancelSent;
    },
  };
}

// ---------- terminal input ----------

// One line reader on stdin shared by the chat loop and permission questions.
export class Terminal {
  constructor() {
    this.rl = null;
    this.closed = false;
    this.onInterrupt = null;
  }
  open() {
    if (this.rl || this.closed) return;
    this.rl = readline.createInterface({ input: process.stdin, output: process.stdout, terminal: process.stdin.isTTY });
    this.rl.on("close", () => {
      this.closed = true;
      this.waiting?.(null);
    });
    this.rl.on("SIGINT", () => this.onInterrupt?.());
    // Lines typed while nobody asks are dropped rather than queued up for later questions.
  }
  // Resolves with the next line, or null when stdin ended or `signal` withdrew the question.
  ask(question, signal) {
    this.open();
    if (this.closed || signal?.aborted) return Promise.resolve(null);
    return new Promise((resolve) => {
      const settle = (v) => {
        this.waiting = null;
        signal?.removeEventListener("abort", onAbort);
        resolve(v);
      };
      const onAbort = () => settle(null);
      this.waiting = settle;
      signal?.addEventListener("abort", onAbort, { once: true });
      this.rl.question(question, signal ? { signal } : {}, (answer) => settle(answer));
    });
  }
  close() {
    this.rl?.close();
    this.rl = null;
  }
}

// ---------- commands ----------

export async function cmdDiscover(dir) {
  const { cfg } = loadSession(dir);
  const nc = await connectBus(cfg);
  try {
    const bridges = await discover(nc, cfg.user_id);
    if (bridges.length === 0) {
      console.log(`no bridge answered on mirn.acp.${cfg.user_id}.discover`);
      return 1;
    }
    for (const b of bridges) {
      if (b.unparsable !== undefined) {
        console.log(`an answer that is no bridge's: ${b.unparsable.slice(0, 200)}`);
        continue;
      }
      console.log(
        `bridge ${b.bridge_id}  profile ${b.profile}` +
          (b.host ? `  host ${b.host}` : "") +
          (b.agent ? `  agent ${b.agent}` : "") +
          (b.default_cwd ? `  cwd ${b.default_cwd}` : ""),
      );
    }
    return 0;
  } finally {
    await nc.close();
  }
}

export async function cmdPing(dir, bridge) {
  if (!bridge) throw new UsageError("ping needs a bridge id");
  const { cfg } = loadSession(dir);
  const nc = await connectBus(cfg);
  try {
    const r = await ping(nc, cfg.user_id, bridge);
    if (r.error) {
      console.log(r.error);
      return 1;
    }
    console.log(`bridge ${bridge} is up (profile ${r.profile})`);
    return 0;
  } finally {
    await nc.close();
  }
}

// Runs one turn with Ctrl-C handling: the first interrupt cancels the turn, the
// second quits. SIGTERM and SIGHUP quit between two messages, so that the
// cursor of a turn read from a stream matches what was shown.
async function runInterruptible(turn, terminal, screen) {
  const onTerm = (sig) => {
    screen.line(`${sig}: stopped following turn ${turn.turnId}; it goes on at the bridge`);
    process.exit(128 + (sig === "SIGHUP" ? 1 : 15));
  };
  process.on("SIGTERM", onTerm);
  process.on("SIGHUP", onTerm);
  let interrupts = 0;
  const onSigint = () => {
    interrupts += 1;
    if (interrupts === 1) {
      screen.line("^C cancelling the turn (press Ctrl-C again to quit)");
      turn.cancel();
    } else {
      screen.line("^C quitting");
      process.exit(130);
    }
  };
  process.on("SIGINT", onSigint);
  if (terminal) terminal.onInterrupt = onSigint;
  try {
    return await turn.done;
  } finally {
    process.off("SIGTERM", onTerm);
    process.off("SIGHUP", onTerm);
    process.off("SIGINT", onSigint);
    if (terminal) terminal.onInterrupt = null;
  }
}

function makeAnswerer(opts, terminal) {
  const scripted = opts.answers ? Answerer.fromFile(opts.answers) : null;
  return new Answerer({
    scripted,
    autoAllow: Boolean(opts["auto-allow"]),
    ask: (q, signal) => terminal.ask(q, signal),
  });
}

async function ensureBridge(nc, user, bridge, screen) {
  const r = await ping(nc, user, bridge);
  if (r.error) {
    screen.line(`bridge ${bridge} does not answer: ${r.error} (is \`mirn-acp serve\` running for it?)`);
    return false;
  }
  return true;
}

// The stream and cursor of a conversation that a stream keeps, or null.
async function conversationHistory(nc, dir, user, bridge, conversation) {
  const stream = await historyStream(nc, `mirn.acp.${user}.${bridge}.${conversation}.result`);
  return stream ? { stream, cursor: new Cursor(cursorFile(dir, bridge, conversation)) } : null;
}

function exitStatus(r) {
  return r.outcome === "result" ? 0 : r.outcome === "timeout" ? 2 : 1;
}

export async function cmdPrompt(dir, opts, question) {
  if (!opts.bridge || !opts.conversation) throw new UsageError("prompt needs --bridge and --conversation");
  if (!question) throw new UsageError("prompt needs the question as its argument");
  const { cfg } = loadSession(dir);
  const nc = await connectBus(cfg);
  const screen = new Screen();
  const terminal = new Terminal();
  try {
    if (!opts["no-ping"] && !(await ensureBridge(nc, cfg.user_id, opts.bridge, screen))) return 1;
    const turn = startTurn({
      nc,
      user: cfg.user_id,
      bridge: opts.bridge,
      conversation: opts.conversation,
      question,
      sessionId: opts.session,
      cwd: opts.cwd,
      answerer: makeAnswerer(opts, terminal),
      screen,
      timeoutMs: Number(opts.timeout ?? 0) * 1000,
      history: await conversationHistory(nc, dir, cfg.user_id, opts.bridge, opts.conversation),
    });
    const r = await runInterruptible(turn, terminal, screen);
    if (r.sessionId && opts["session-file"]) fs.writeFileSync(opts["session-file"], `${r.sessionId}\n`);
    return exitStatus(r);
  } finally {
    terminal.close();
    await nc.close();
  }
}

// Follows the turn of the conversation that an earlier run (stopped or cut
// off) did not see to its end, from the last message it handled.
export async function cmdResume(dir, opts) {
  if (!opts.bridge || !opts.conversation) throw new UsageError("resume needs --bridge and --conversation");
  const { cfg } = loadSession(dir);
  const nc = await connectBus(cfg);
  const screen = new Screen();
  const terminal = new Terminal();
  try {
    const cursor = new Cursor(cursorFile(dir, opts.bridge, opts.conversation));
    const saved = cursor.load();
    if (!saved || saved.done) {
      screen.line(`no unfinished turn of conversation ${opts.conversation} to resume`);
      return 0;
    }
    const turn = resumeTurn({
      nc,
      user: cfg.user_id,
      bridge: opts.bridge,
      conversation: opts.conversation,
      saved,
      cursor,
      answerer: makeAnswerer(opts, terminal),
      screen,
      timeoutMs: Number(opts.timeout ?? 0) * 1000,
    });
    const r = await runInterruptible(turn, terminal, screen);
    if (r.sessionId && opts["session-file"]) fs.writeFileSync(opts["session-file"], `${r.sessionId}\n`);
    return exitStatus(r);
  } finally {
    terminal.close();
    await nc.close();
  }
}

export async function cmdChat(dir, opts) {
  if (!opts.bridge || !opts.conversation) throw new UsageError("chat needs --bridge and --conversation");
  const { cfg } = loadSession(dir);
  const nc = await connectBus(cfg);
  const screen = new Screen();
  const terminal = new Terminal();
  let sessionId = opts.session;
  const view = new SessionView();
  let attachments = [];
  const control = (type, payload) =>
    sendControl({ nc, user: cfg.user_id, bridge: opts.bridge, conversation: opts.conversation, type, payload, screen, view });
  // What the agent says of the session between turns (its commands, a mode it chose).
  const between = nc.subscribe(`mirn.acp.${cfg.user_id}.${opts.bridge}.${opts.conversation}.result`, {
    callback: (err, msg) => {
      if (err) return;
      try {
        const env = JSON.parse(sc.decode(msg.data));
        if (env.turn_id === "" && env.type === "update") renderUpdate(screen, env.payload ?? {}, view, new Map());
      } catch {}
    },
  });
  try {
    if (!opts["no-ping"] && !(await ensureBridge(nc, cfg.user_id, opts.bridge, screen))) return 1;
    screen.line(`chat with bridge ${opts.bridge}, conversation ${opts.conversation}`);
    screen.line("type a question; /new starts a fresh agent session, /quit (or Ctrl-D) leaves; Ctrl-C cancels a running turn");
    screen.line("/mode [ID], /model [ID], /commands, /sessions [CWD], /open ID, /close, /attach FILE; /help lists them");
    const history = await conversationHistory(nc, dir, cfg.user_id, opts.bridge, opts.conversation);
    const saved = history?.cursor.load();
    if (saved && !saved.done) {
      const turn = resumeTurn({
        nc,
        user: cfg.user_id,
        bridge: opts.bridge,
        conversation: opts.conversation,
        saved,
        cursor: history.cursor,
        answerer: makeAnswerer(opts, terminal),
        screen,
        timeoutMs: Number(opts.timeout ?? 0) * 1000,
      });
      const r = await runInterruptible(turn, terminal, screen);
      if (r.sessionId) sessionId = r.sessionId;
    }
    terminal.onInterrupt = () => {
      screen.line("bye");
      process.exit(0);
    };
    for (;;) {
      terminal.onInterrupt = () => terminal.close();
      const line = await terminal.ask("you> ");
      if (line === null) {
        screen.line("bye");
        return 0;
      }
      const q = line.trim();
      if (q === "") continue;
      if (q === "/quit" || q === "/exit") return 0;
      if (q === "/new") {
        sessionId = undefined;
        screen.line("the next question starts a new agent session");
        continue;
      }
      if (q === "/session") {
        screen.line(sessionId ? `agent session ${sessionId}` : "no agent session yet");
        continue;
      }
      const [word, ...rest] = q.split(/\s+/);
      const arg = rest.join(" ");
      const report = (r, ok) => screen.line(r.ok ? ok(r.payload) : `[error] ${r.error}`);
      if (word === "/help") {
        screen.line("/new, /session, /quit; /mode [ID] shows or sets the mode, /model [ID] the model,");
        screen.line("/commands lists the agent's slash commands (send them as questions), /sessions [CWD] lists");
        screen.line("the agent's sessions, /open ID opens one (its history is shown), /close closes the current one,");
        screen.line("/attach FILE sends an image or a text file with the next question");
        continue;
      }
      if (word === "/mode") {
        if (!arg) {
          screen.line(`mode ${view.currentMode || "(unknown)"}; modes: ${view.modes.map((m) => m.id).join(", ") || "(none known)"}`);
          continue;
        }
        report(await control("set_mode", { mode_id: arg }), (p) => `[mode] ${p.current_mode_id}`);
        continue;
      }
      if (word === "/model") {
        const option = view.modelOption();
        if (!arg) {
          if (!option) screen.line("no model option known (send a question first)");
          else screen.line(`model ${option.currentValue}; choices: ${(option.options ?? []).map((o) => o.value).join(", ")}`);
          continue;
        }
        const r = await control("set_config_option", { config_id: option?.id ?? "model", value: arg });
        if (r.ok && r.payload.config_options) view.configOptions = r.payload.config_options;
        report(r, () => `[model] ${view.modelOption()?.currentValue ?? arg}`);
        continue;
      }
      if (word === "/commands") {
        if (view.commands.length === 0) screen.line("no commands known yet");
        for (const c of view.commands) screen.line(`/${c.name}  ${c.description}${c.input_hint ? ` (${c.input_hint})` : ""}`);
        continue;
      }
      if (word === "/sessions") {
        const r = await control("list_sessions", arg ? { cwd: path.resolve(arg) } : {});
        if (!r.ok) screen.line(`[error] ${r.error}`);
        else if ((r.payload.sessions ?? []).length === 0) screen.line("no sessions");
        for (const x of r.payload.sessions ?? []) {
          screen.line(`${x.acp_session_id}  ${x.title || "(untitled)"}  ${x.cwd}${x.updated_at ? `  ${x.updated_at}` : ""}`);
        }
        continue;
      }
      if (word === "/open") {
        if (!arg) {
          screen.line("/open needs a session id (see /sessions)");
          continue;
        }
        const payload = { acp_session_id: arg };
        if (opts.cwd) payload.cwd = path.resolve(opts.cwd);
        const r = await control("open_session", payload);
        if (r.ok) sessionId = arg;
        report(r, (p) => `[session] opened ${p.acp_session_id}${p.cwd ? ` in ${p.cwd}` : ""}`);
        continue;
      }
      if (word === "/close") {
        const r = await control("close_session", sessionId ? { acp_session_id: sessionId } : {});
        if (r.ok) sessionId = undefined;
        report(r, (p) => `[session] closed ${p.acp_session_id}; the next question starts a new one`);
        continue;
      }
      if (word === "/attach") {
        try {
          const a = fileAttachment(arg);
          attachments.push(a);
          screen.line(`[attach] ${arg} (${a.mime_type}) goes with the next question`);
        } catch (e) {
          screen.line(`[error] ${e.message}`);
        }
        continue;
      }
      const turn = startTurn({
        nc,
        user: cfg.user_id,
        bridge: opts.bridge,
        conversation: opts.conversation,
        question: q,
        sessionId,
        cwd: opts.cwd,
        answerer: makeAnswerer(opts, terminal),
        screen,
        timeoutMs: Number(opts.timeout ?? 0) * 1000,
        history,
        attachments,
        view,
      });
      attachments = [];
      const r = await runInterruptible(turn, terminal, screen);
      if (r.sessionId) sessionId = r.sessionId;
    }
  } finally {
    between.unsubscribe();
    terminal.close();
    await nc.close();
  }
}

// The current access token of the session file, refreshed at the identity provider when due.
export async function accessToken(file, cfg) {
  const expiry = Date.parse(cfg.expiry ?? "");
  const valid = cfg.access_token && (!cfg.expiry || Number.isNaN(expiry) || expiry - 10000 > Date.now() || expiry <= 0);
  if (valid) return cfg.access_token;
  const disc = await (await fetch(`${cfg.issuer.replace(/\/+$/, "")}/.well-known/openid-configuration`)).json();
  const res = await fetch(disc.token_endpoint, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ grant_type: "refresh_token", refresh_token: cfg.refresh_token, client_id: cfg.client_id }),
  });
  const body = await res.json();
  if (!res.ok || !body.access_token) throw new Error(`token refresh refused: ${JSON.stringify(body)}`);
  cfg.access_token = body.access_token;
  if (body.refresh_token) cfg.refresh_token = body.refresh_token;
  if (body.expires_in) cfg.expiry = rfc3339(new Date(Date.now() + body.expires_in * 1000));
  writeFileAtomic(file, JSON.stringify(cfg, null, 2), 0o600);
  return cfg.access_token;
}

export async function cmdConversations(dir) {
  const { file, cfg } = loadSession(dir);
  const token = await accessToken(file, cfg);
  const res = await fetch(`${cfg.brain_url.replace(/\/+$/, "")}/api/conversations`, {
    headers: { Authorization: `Bearer ${token}`, Accept: "application/json" },
  });
  const text = await res.text();
  if (!res.ok) {
    console.log(`backend answered HTTP ${res.status}: ${text}`);
    return 1;
  }
  const list = JSON.parse(text).conversations ?? [];
  if (list.length === 0) console.log("no conversations");
  for (const c of list) {
    console.log(
      `${c.id}  type ${c.type ?? "-"}  bridge ${c.acp_bridge ?? "-"}` +
        (c.acp_cwd ? `  cwd ${c.acp_cwd}` : "") +
        (c.host ? `  host ${c.host}` : "") +
        `  updated ${c.updated_at}`,
    );
  }
  return 0;
}
