#!/usr/bin/env node
// A small ACP agent that needs no account and no model: on every prompt it
// streams a short answer, proposes to write hello.txt in the session's working
// directory, asks for permission, writes the file through the client when
// allowed, reports usage and ends the turn. Along the way it shows what a
// real agent sends: a thought, a plan, a session title, its slash commands,
// two modes ("default"; "plan", in which it writes nothing) and a model
// option (which only changes its wording). It lists its sessions and, on
// session/load, replays the history of one it ran. It speaks ACP on
// stdin/stdout and logs to stderr.
//
// Environment:
//   DEMO_AGENT_DELAY_MS  pause between streamed steps (default 120)
//   DEMO_AGENT_FILE      name of the file it writes (default hello.txt)

import * as acp from "@agentclientprotocol/sdk";
import { randomUUID } from "node:crypto";
import path from "node:path";
import { Readable, Writable } from "node:stream";

const delayMs = Number.parseInt(process.env.DEMO_AGENT_DELAY_MS ?? "120", 10) || 0;
const fileName = process.env.DEMO_AGENT_FILE || "hello.txt";
const contextSize = 200000;

function log(msg) {
  process.stderr.write(`demo-agent: ${msg}\n`);
}

class Cancelled extends Error {}

// Waits `ms` milliseconds, or throws Cancelled as soon as `signal` aborts.
function pause(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(new Cancelled());
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(new Cancelled());
    };
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

// Resolves with the promise's value, or throws Cancelled when `signal` aborts first.
function unlessCancelled(promise, signal) {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(new Cancelled());
    const onAbort = () => reject(new Cancelled());
    signal.addEventListener("abort", onAbort, { once: true });
    promise.then(
      (v) => {
        signal.removeEventListener("abort", onAbort);
        resolve(v);
      },
      (e) => {
        signal.removeEventListener("abort", onAbort);
        reject(e);
      },
    );
  });
}

function promptText(prompt) {
  return (prompt ?? [])
    .filter((b) => b.type === "text")
    .map((b) => b.text)
    .join("\n")
    .trim();
}

const MODES = [
  { id: "default", name: "Default", description: "Writes the file after asking" },
  { id: "plan", name: "Plan", description: "Says what it would do, writes nothing" },
];

const COMMANDS = [
  { name: "hello", description: "Write the greeting file" },
  { name: "explain", description: "Explain what the demo does", input: { hint: "a topic" } },
];

function configOptions(s) {
  return [
    {
      id: "model",
      name: "Model",
      category: "model",
      type: "select",
      currentValue: s.model,
      options: [
        { value: "demo-small", name: "Demo small", description: "Short answers" },
        { value: "demo-large", name: "Demo large", description: "Long answers" },
      ],
    },
  ];
}

function sessionState(s) {
  return { modes: { currentModeId: s.mode, availableModes: MODES }, configOptions: configOptions(s) };
}

class DemoAgent {
  constructor(conn) {
    this.conn = conn;
    this.sessions = new Map(); // session id -> { cwd, running: AbortController|null, turns, used, cost }
  }

  async initialize(params) {
    log(`initialize (client protocol ${params.protocolVersion})`);
    this.clientCaps = params.clientCapabilities ?? {};
    return {
      protocolVersion: acp.PROTOCOL_VERSION,
      agentInfo: { name: "mirn-demo-agent", title: "mirn-acp demo agent", version: "1.0.0" },
      agentCapabilities: {
        loadSession: true,
        promptCapabilities: { image: true, embeddedContext: true },
        sessionCapabilities: { list: {}, close: {} },
      },
      authMethods: [],
    };
  }

  async authenticate() {
    return {};
  }

  async newSession(params) {
    const sessionId = `demo-${randomUUID()}`;
    const s = this.freshSession(params.cwd);
    this.sessions.set(sessionId, s);
    log(`session/new ${sessionId} in ${params.cwd}`);
    setTimeout(() => this.update(sessionId, { sessionUpdate: "available_commands_update", availableCommands: COMMANDS }), 0);
    return { sessionId, ...sessionState(s) };
  }

  // The demo keeps no history on disk, so loading a session it has never seen
  // simply starts it afresh under the same id.
  async loadSession(params) {
    if (!this.sessions.has(params.sessionId)) {
      this.sessions.set(params.sessionId, this.freshSession(params.cwd));
    }
    const s = this.sessions.get(params.sessionId);
    log(`session/load ${params.sessionId}`);
    // Its history, as the protocol has an agent replay it while loading.
    for (const h of s.history) {
      await this.update(params.sessionId, { sessionUpdate: "user_message_chunk", content: { type: "text", text: h.question } });
      await this.update(params.sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: h.answer } });
    }
    return sessionState(s);
  }

  async listSessions(params) {
    const sessions = [...this.sessions.entries()]
      .filter(([, s]) => !params.cwd || s.cwd === params.cwd)
      .map(([id, s]) => ({ sessionId: id, cwd: s.cwd, title: s.title || undefined, updatedAt: s.updatedAt }));
    return { sessions };
  }

  async setSessionConfigOption(params) {
    const s = this.sessions.get(params.sessionId);
    if (!s) throw acp.RequestError.invalidParams(undefined, `unknown session ${params.sessionId}`);
    if (params.configId !== "model" || !["demo-small", "demo-large"].includes(params.value)) {
      throw acp.RequestError.invalidParams(undefined, `no such choice: ${params.configId}=${params.value}`);
    }
    s.model = params.value;
    log(`session/set_config_option ${params.sessionId} model=${s.model}`);
    return { configOptions: configOptions(s) };
  }

  freshSession(cwd) {
    return {
      cwd,
      running: null,
      turns: 0,
      used: 0,
      cost: 0,
      mode: "default",
      model: "demo-small",
      title: "",
      updatedAt: new Date().toISOString(),
      history: [],
    };
  }

  async closeSession(params) {
    const s = this.sessions.get(params.sessionId);
    s?.running?.abort();
    this.sessions.delete(params.sessionId);
    log(`session/close ${params.sessionId}`);
    return {};
  }

  async setSessionMode(params) {
    const s = this.sessions.get(params.sessionId);
    if (!s) throw acp.RequestError.invalidParams(undefined, `unknown session ${params.sessionId}`);
    if (!MODES.some((m) => m.id === params.modeId)) {
      throw acp.RequestError.invalidParams(undefined, `no mode ${params.modeId}`);
    }
    s.mode = params.modeId;
    log(`session/set_mode ${params.sessionId} ${s.mode}`);
    setTimeout(() => this.update(params.sessionId, { sessionUpdate: "current_mode_update", currentModeId: s.mode }), 0);
    return {};
  }

  async cancel(params) {
    const s = this.sessions.get(params.sessionId);
    log(`session/cancel ${params.sessionId}${s?.running ? "" : " (no turn running)"}`);
    s?.running?.abort();
  }

  async prompt(params) {
    const s = this.sessions.get(params.sessionId);
    if (!s) throw acp.RequestError.invalidParams(undefined, `unknown session ${params.sessionId}`);
    s.running?.abort();
    const controller = new AbortController();
    s.running = controller;
    try {
      this.lastPrompt = params.prompt;
      await this.turn(params.sessionId, s, promptText(params.prompt), controller.signal);
      return { stopReason: "end_turn" };
    } catch (err) {
      if (err instanceof Cancelled) {
        log(`turn on ${params.sessionId} cancelled`);
        return { stopReason: "cancelled" };
      }
      throw err;
    } finally {
      if (s.running === controller) s.running = null;
    }
  }

  async update(sessionId, update) {
    await this.conn.sessionUpdate({ sessionId, update });
  }

  async say(sessionId, text, signal) {
    await pause(delayMs, signal);
    await this.update(sessionId, {
      sessionUpdate: "agent_message_chunk",
      content: { type: "text", text },
    });
  }

  async plan(sessionId, steps) {
    await this.update(sessionId, {
      sessionUpdate: "plan",
      entries: steps.map(([content, status]) => ({ content, status, priority: "medium" })),
    });
  }

  async turn(sessionId, s, question, signal) {
    s.turns += 1;
    s.updatedAt = new Date().toISOString();
    const shown = question.length > 60 ? `${question.slice(0, 57)}...` : question;
    const record = { question, answer: "" };
    s.history.push(record);
    const say = async (text) => {
      record.answer += text;
      await this.say(sessionId, text, signal);
    };
    if (!s.title) {
      s.title = shown;
      await this.update(sessionId, { sessionUpdate: "session_info_update", title: s.title, updatedAt: s.updatedAt });
    }
    await this.update(sessionId, {
      sessionUpdate: "agent_thought_chunk",
      content: { type: "text", text: `The user asked "${shown}"; a greeting file answers that.` },
    });
    await this.plan(sessionId, [
      [`Read ${fileName}`, "in_progress"],
      [`Write ${fileName}`, "pending"],
    ]);
    const images = (this.lastPrompt ?? []).filter((b) => b.type === "image" || b.type === "resource").length;
    await say("Hello! ");
    if (images > 0) await say(`(I got ${images} attachment${images > 1 ? "s" : ""}.) `);
    if (s.mode === "plan") {
      await say(`In plan mode I only say what I would do: write ${fileName} with a greeting.`);
      await this.plan(sessionId, [
        [`Read ${fileName}`, "completed"],
        [`Write ${fileName}`, "pending"],
      ]);
      return;
    }
    if (s.model === "demo-large") await say("Speaking as the large demo model, at some length. ");
    await say(`I'm the mirn-acp demo agent and you asked: "${shown}". `);
    await say(`I'll answer by writing ${fileName} in your workspace.`);

    const target = path.join(s.cwd, fileName);
    let oldText = null;
    if (this.clientCaps?.fs?.readTextFile) {
      try {
        oldText = (await this.conn.readTextFile({ sessionId, path: target })).content;
      } catch {
        oldText = null; // a new file
      }
    }
    const newText =
      `Hello from the mirn-acp demo agent!\n` +
      `Turn ${s.turns} of session ${sessionId}.\n` +
      `You asked: ${question}\n`;
    const toolCallId = `write-${s.turns}-${randomUUID().slice(0, 8)}`;
    const title = `Write ${fileName}`;
    const diff = { type: "diff", path: target, oldText, newText };

    await pause(delayMs, signal);
    await this.update(sessionId, {
      sessionUpdate: "tool_call",
      toolCallId,
      title,
      kind: "edit",
      status: "pending",
      locations: [{ path: target }],
      rawInput: { path: target, content: newText },
      content: [diff],
    });

    const answer = await unlessCancelled(
      this.conn.requestPermission({
        sessionId,
        toolCall: {
          toolCallId,
          title,
          kind: "edit",
          status: "pending",
          locations: [{ path: target }],
          rawInput: { path: target, content: newText },
          content: [diff],
        },
        options: [
          { optionId: "allow", name: "Allow this write", kind: "allow_once" },
          { optionId: "reject", name: "Skip this write", kind: "reject_once" },
        ],
      }),
      signal,
    );
    const allowed = answer.outcome.outcome === "selected" && answer.outcome.optionId === "allow";
    await this.plan(sessionId, [
      [`Read ${fileName}`, "completed"],
      [`Write ${fileName}`, allowed ? "in_progress" : "completed"],
    ]);

    if (allowed) {
      let failure = null;
      if (this.clientCaps?.fs?.writeTextFile) {
        try {
          await this.conn.writeTextFile({ sessionId, path: target, content: newText });
        } catch (err) {
          failure = err?.data?.error ?? err?.message ?? String(err);
        }
      } else {
        failure = "the client cannot write files";
      }
      await this.update(sessionId, {
        sessionUpdate: "tool_call_update",
        toolCallId,
        status: failure ? "failed" : "completed",
        title,
        rawOutput: failure ? { error: failure } : { written: target, bytes: Buffer.byteLength(newText) },
      });
      if (failure) {
        await say(` Writing ${fileName} failed: ${failure}.`);
      } else {
        await say(` Done: ${fileName} now says hello.`);
      }
      await this.plan(sessionId, [
        [`Read ${fileName}`, "completed"],
        [`Write ${fileName}`, "completed"],
      ]);
    } else {
      await this.update(sessionId, {
        sessionUpdate: "tool_call_update",
        toolCallId,
        status: "failed",
        title,
        rawOutput: { error: "permission refused" },
      });
      await say(` Okay, I left ${fileName} alone.`);
    }

    s.used += 1200 + Buffer.byteLength(question) + Buffer.byteLength(newText);
    s.cost += 0.0042;
    await this.update(sessionId, {
      sessionUpdate: "usage_update",
      used: s.used,
      size: contextSize,
      cost: { amount: Number(s.cost.toFixed(4)), currency: "USD" },
    });
  }
}

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = new acp.AgentSideConnection((conn) => new DemoAgent(conn), stream);
connection.closed?.then(() => process.exit(0));
process.stdin.on("end", () => process.exit(0));
