#!/usr/bin/env node
// A small ACP agent that needs no account and no model: on every prompt it
// streams a short answer, proposes to write hello.txt in the session's working
// directory, asks for permission, writes the file through the client when
// allowed, reports usage and ends the turn. It speaks ACP on stdin/stdout and
// logs to stderr.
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
      agentCapabilities: { loadSession: true },
      authMethods: [],
    };
  }

  async authenticate() {
    return {};
  }

  async newSession(params) {
    const sessionId = `demo-${randomUUID()}`;
    this.sessions.set(sessionId, this.freshSession(params.cwd));
    log(`session/new ${sessionId} in ${params.cwd}`);
    return { sessionId };
  }

  // The demo keeps no history on disk, so loading a session it has never seen
  // simply starts it afresh under the same id.
  async loadSession(params) {
    if (!this.sessions.has(params.sessionId)) {
      this.sessions.set(params.sessionId, this.freshSession(params.cwd));
    }
    log(`session/load ${params.sessionId}`);
    return {};
  }

  freshSession(cwd) {
    return { cwd, running: null, turns: 0, used: 0, cost: 0 };
  }

  async closeSession(params) {
    const s = this.sessions.get(params.sessionId);
    s?.running?.abort();
    this.sessions.delete(params.sessionId);
    log(`session/close ${params.sessionId}`);
    return {};
  }

  async setSessionMode() {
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

  async turn(sessionId, s, question, signal) {
    s.turns += 1;
    const shown = question.length > 60 ? `${question.slice(0, 57)}...` : question;
    await this.say(sessionId, "Hello! ", signal);
    await this.say(sessionId, `I'm the mirn-acp demo agent and you asked: "${shown}". `, signal);
    await this.say(sessionId, `I'll answer by writing ${fileName} in your workspace.`, signal);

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
        await this.say(sessionId, ` Writing ${fileName} failed: ${failure}.`, signal);
      } else {
        await this.say(sessionId, ` Done: ${fileName} now says hello.`, signal);
      }
    } else {
      await this.update(sessionId, {
        sessionUpdate: "tool_call_update",
        toolCallId,
        status: "failed",
        title,
        rawOutput: { error: "permission refused" },
      });
      await this.say(sessionId, ` Okay, I left ${fileName} alone.`, signal);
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
