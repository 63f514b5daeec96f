// An ACP agent for the agent-connection tests, built on the official SDK.
//
// The prompt text is a script: one command per line. Each command either
// sends something to the client or adds to the answer, which is streamed as
// agent_message_chunk updates while the script runs.
//
//   say TEXT                 one message chunk holding TEXT
//   stream N                 N chunks "c0,", "c1,", ...
//   bulk N                   N bytes of "x" in chunks of 64 KiB
//   chunk_of N               one chunk of N bytes of "y"
//   empty_chunk              a text chunk with empty text
//   image_chunk              an image chunk
//   tool_call                tool_call t1 "Read file" kind read, status completed
//   tool_update STATUS [T]   tool_call_update t1 with STATUS ("none" leaves it out), title T
//   usage [AMOUNT]           usage_update used 1200 size 200000, cost AMOUNT USD when given
//   thought | plan | user_chunk | mode    updates protocol 1 drops
//   tool_progress            tool_call_update t1 in_progress: a diff, locations, raw input
//   tool_output N            tool_call_update t1 completed: N bytes of text output, raw output
//   info TITLE               session_info_update with TITLE
//   commands                 available_commands_update (two commands)
//   config                   config_option_update (the session's options)
//   meta_usage               an empty text chunk with token counts in _meta.usage
//   answer_usage             the prompt's answer reports token usage
//   blocks                   answer "blocks:" and the prompt's content blocks
//   permission               ask leave with two diffs, a text entry, locations and options
//   permission_bare          ask leave for a tool call without title or kind
//   read PATH [LINE LIMIT]   read through the client; answer "read:<json text>" or "read-error:<json>"
//   write PATH CONTENT       write through the client; answer "write:ok" or "write-error:<json>"
//   terminal                 try terminal/create; answer "terminal-error:<json>"
//   ext                      call an unknown client method; answer "ext-error:<json>"
//   cwd                      answer "cwd:<session cwd>"
//   env NAME                 answer "env:<value of NAME>"
//   fail                     answer the prompt with an error
//   fail_big N               answer the prompt with an error whose data holds N bytes
//   crash                    exit the process mid-turn
//   slow                     wait until session/cancel, then stop with "cancelled"; a
//                            cancel that came earlier in the same prompt counts too
//   deaf                     never answer the prompt and ignore its session/cancel (the
//                            agent goes on serving other sessions)
//   stop REASON              the stopReason to answer with (default end_turn)
//
// Environment:
//   ACP_TEST_LOG=path      append every received message with a method as a JSON line
//   ACP_TEST_NO_INIT=1     never answer initialize
//   ACP_TEST_FAIL_INIT=1   answer initialize with an error
//   ACP_TEST_FAIL_LOAD=1   answer session/load with an error
//   ACP_TEST_AUTH_METHODS=JSON   the authMethods to offer (default: "a" and "b", no variables)
//   ACP_TEST_REQUIRE_AUTH=1      answer session/new with -32000 "Authentication required"
//                                until authenticate succeeded
//   ACP_TEST_FAIL_AUTH=1         answer authenticate with an error
//   ACP_TEST_NO_IMAGES=1         promptCapabilities without image
//   ACP_TEST_MANY_SESSIONS=N     session/list also lists N sessions with 1000-byte titles
//   ACP_TEST_RESUME_ONLY=1       offer session/resume (and list) instead of session/load and close
//
// Sessions have modes ("default", "plan") and one config option, "model"
// ("small", "large"); a new session's commands come just before its
// session/new answer. session/list lists the agent's sessions and "old-1", a session
// "started in a terminal" whose history session/load replays.
import { AgentSideConnection, ndJsonStream, RequestError } from "@agentclientprotocol/sdk";
import { Readable, Writable } from "node:stream";
import fs from "node:fs";

const logPath = process.env.ACP_TEST_LOG;

function record(chunkText, state) {
  state.buf += chunkText;
  let nl;
  while ((nl = state.buf.indexOf("\n")) >= 0) {
    const line = state.buf.slice(0, nl);
    state.buf = state.buf.slice(nl + 1);
    try {
      const msg = JSON.parse(line);
      if (msg.method) fs.appendFileSync(logPath, JSON.stringify({ method: msg.method, params: msg.params }) + "\n");
    } catch {}
  }
}

let input = Readable.toWeb(process.stdin);
if (logPath) {
  const state = { buf: "" };
  const decoder = new TextDecoder();
  input = input.pipeThrough(
    new TransformStream({
      transform(chunk, controller) {
        record(decoder.decode(chunk, { stream: true }), state);
        controller.enqueue(chunk);
      },
    }),
  );
}
const output = Writable.toWeb(process.stdout);

function offeredAuthMethods() {
  if (process.env.ACP_TEST_AUTH_METHODS) return JSON.parse(process.env.ACP_TEST_AUTH_METHODS);
  return [{ id: "a", name: "A" }, { id: "b", name: "B" }];
}

const MODES = [
  { id: "default", name: "Default" },
  { id: "plan", name: "Plan", description: "Plans, changes nothing" },
];

function configOptions(session) {
  return [
    {
      id: "model",
      name: "Model",
      category: "model",
      type: "select",
      currentValue: session.model,
      options: [
        { value: "small", name: "Small" },
        { value: "large", name: "Large" },
      ],
    },
  ];
}

function sessionState(session) {
  return { modes: { currentModeId: session.mode, availableModes: MODES }, configOptions: configOptions(session) };
}

const COMMANDS = [
  { name: "review", description: "Review the changes" },
  { name: "init", description: "Write AGENTS.md", input: { hint: "what to cover" } },
];

function errText(e) {
  return JSON.stringify({ code: e?.code, message: e?.message, data: e?.data });
}

class TestAgent {
  constructor(conn) {
    this.conn = conn;
    this.sessions = new Map(); // id -> { cwd, cancel }
    this.next = 1;
  }

  async initialize(_params) {
    if (process.env.ACP_TEST_NO_INIT) return new Promise(() => {});
    if (process.env.ACP_TEST_FAIL_INIT) throw new RequestError(-32000, "init refused");
    return {
      protocolVersion: 1,
      agentInfo: { name: "mirn-test-agent", title: "Test agent", version: "1.0.0" },
      agentCapabilities: process.env.ACP_TEST_RESUME_ONLY
        ? { loadSession: false, sessionCapabilities: { list: {}, resume: {} } }
        : {
            loadSession: true,
            promptCapabilities: { image: !process.env.ACP_TEST_NO_IMAGES, embeddedContext: true },
            sessionCapabilities: { list: {}, close: {} },
          },
      authMethods: offeredAuthMethods(),
    };
  }

  async newSession(params) {
    if (process.env.ACP_TEST_REQUIRE_AUTH && !this.signedIn) throw RequestError.authRequired();
    const id = `sess-${this.next++}`;
    const session = { cwd: params.cwd, mode: "default", model: "small", history: [] };
    this.sessions.set(id, session);
    // The commands, outside any turn: sent before the answer leaves, so that
    // they always reach the client before the session's id does.
    queueMicrotask(() => this.update(id, { sessionUpdate: "available_commands_update", availableCommands: COMMANDS }));
    return { sessionId: id, ...sessionState(session) };
  }

  async loadSession(params) {
    if (process.env.ACP_TEST_FAIL_LOAD) throw new RequestError(-32002, "no such session");
    const known = this.sessions.get(params.sessionId);
    const session = { cwd: params.cwd, mode: "default", model: "small", history: known?.history ?? [] };
    this.sessions.set(params.sessionId, session);
    // A session of this agent replays what was said in it.
    for (const [kind, text] of session.history) {
      await this.update(params.sessionId, { sessionUpdate: kind, content: { type: "text", text } });
    }
    if (params.sessionId.startsWith("old-") && !known) {
      // The history of a session started elsewhere, replayed while it loads.
      const sid = params.sessionId;
      await this.update(sid, { sessionUpdate: "user_message_chunk", content: { type: "text", text: "earlier question" } });
      await this.update(sid, { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "thinking back" } });
      await this.update(sid, {
        sessionUpdate: "tool_call",
        toolCallId: "h1",
        title: "Read notes",
        kind: "read",
        status: "completed",
      });
      await this.update(sid, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "earlier answer" } });
    }
    return sessionState(session);
  }

  async resumeSession(params) {
    const session = { cwd: params.cwd, mode: "default", model: "small", history: [] };
    this.sessions.set(params.sessionId, session);
    return sessionState(session);
  }

  async listSessions(params) {
    const all = [...this.sessions.entries()].map(([id, s]) => ({ sessionId: id, cwd: s.cwd }));
    all.push({ sessionId: "old-1", cwd: "/old", title: "Started in a terminal", updatedAt: "2027-01-03T18:02:11Z" });
    const many = Number(process.env.ACP_TEST_MANY_SESSIONS ?? 0);
    for (let i = 0; i < many; i++) all.push({ sessionId: `many-${i}`, cwd: "/many", title: "t".repeat(1000) });
    return { sessions: all.filter((s) => !params.cwd || s.cwd === params.cwd) };
  }

  async setSessionMode(params) {
    const s = this.sessions.get(params.sessionId);
    if (!s) throw RequestError.invalidParams({ sessionId: params.sessionId });
    if (!MODES.some((m) => m.id === params.modeId)) throw RequestError.invalidParams({ modeId: params.modeId });
    s.mode = params.modeId;
    setTimeout(
      () => this.update(params.sessionId, { sessionUpdate: "current_mode_update", currentModeId: params.modeId }),
      0,
    );
    return {};
  }

  async setSessionConfigOption(params) {
    const s = this.sessions.get(params.sessionId);
    if (!s) throw RequestError.invalidParams({ sessionId: params.sessionId });
    if (params.configId !== "model" || !["small", "large"].includes(params.value)) {
      throw RequestError.invalidParams({ configId: params.configId, value: params.value });
    }
    s.model = params.value;
    return { configOptions: configOptions(s) };
  }

  async closeSession(params) {
    this.sessions.delete(params.sessionId);
    return {};
  }

  async authenticate(params) {
    if (process.env.ACP_TEST_FAIL_AUTH) throw new RequestError(-32000, "sign-in refused");
    if (!offeredAuthMethods().some((m) => m.id === params.methodId)) {
      throw RequestError.invalidParams({ methodId: params.methodId });
    }
    this.signedIn = params.methodId;
    return {};
  }

  async cancel(params) {
    const s = this.sessions.get(params.sessionId);
    if (!s) return;
    s.cancelled = true;
    if (s.cancel) s.cancel();
  }

  async update(sessionId, update) {
    await this.conn.sessionUpdate({ sessionId, update });
  }

  async say(sessionId, text) {
    this.sessions.get(sessionId)?.history?.push(["agent_message_chunk", text]);
    await this.update(sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text } });
  }

  async prompt(params) {
    const sid = params.sessionId;
    const session = this.sessions.get(sid) ?? { cwd: "" };
    session.cancelled = false; // a cancel belongs to the prompt it arrives in
    const text = params.prompt.map((b) => (b.type === "text" ? b.text : "")).join("");
    session.history?.push(["user_message_chunk", text]);
    let stopReason = "end_turn";
    let usage;
    for (const line of text.split("\n")) {
      const sp = line.indexOf(" ");
      const cmd = sp < 0 ? line : line.slice(0, sp);
      const rest = sp < 0 ? "" : line.slice(sp + 1);
      const args = rest.split(" ").filter((a) => a !== "");
      switch (cmd) {
        case "":
          break;
        case "say":
          await this.say(sid, rest);
          break;
        case "stream":
          for (let i = 0; i < Number(args[0]); i++) await this.say(sid, `c${i},`);
          break;
        case "bulk":
          for (let left = Number(args[0]); left > 0; left -= 65536) await this.say(sid, "x".repeat(Math.min(left, 65536)));
          break;
        case "chunk_of":
          await this.say(sid, "y".repeat(Number(args[0])));
          break;
        case "empty_chunk":
          await this.say(sid, "");
          break;
        case "image_chunk":
          await this.update(sid, {
            sessionUpdate: "agent_message_chunk",
            content: { type: "image", data: "iVBORw0KGgo=", mimeType: "image/png" },
          });
          break;
        case "tool_call":
          await this.update(sid, {
            sessionUpdate: "tool_call",
            toolCallId: "t1",
            title: "Read file",
            kind: "read",
            status: "completed",
            rawInput: { path: "/x" },
          });
          break;
        case "tool_update": {
          const u = { sessionUpdate: "tool_call_update", toolCallId: "t1" };
          if (args[0] !== "none") u.status = args[0];
          if (args.length > 1) u.title = args.slice(1).join(" ");
          await this.update(sid, u);
          break;
        }
        case "usage": {
          const u = { sessionUpdate: "usage_update", used: 1200, size: 200000 };
          if (args.length > 0) u.cost = { amount: Number(args[0]), currency: "USD" };
          await this.update(sid, u);
          break;
        }
        case "thought":
          await this.update(sid, { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "hmm" } });
          break;
        case "user_chunk":
          await this.update(sid, { sessionUpdate: "user_message_chunk", content: { type: "text", text: "me" } });
          break;
        case "plan":
          await this.update(sid, {
            sessionUpdate: "plan",
            entries: [{ content: "step", priority: "high", status: "pending" }],
          });
          break;
        case "mode":
          await this.update(sid, { sessionUpdate: "current_mode_update", currentModeId: "ask" });
          break;
        case "tool_progress":
          await this.update(sid, {
            sessionUpdate: "tool_call_update",
            toolCallId: "t1",
            title: "Write hello.txt",
            status: "in_progress",
            locations: [{ path: "/w/hello.txt", line: 1 }],
            content: [{ type: "diff", path: "/w/hello.txt", oldText: "hi", newText: "hello" }],
            rawInput: { file_path: "/w/hello.txt" },
          });
          break;
        case "tool_output":
          await this.update(sid, {
            sessionUpdate: "tool_call_update",
            toolCallId: "t1",
            status: "completed",
            content: [{ type: "content", content: { type: "text", text: "o".repeat(Number(args[0])) } }],
            rawOutput: { exit_code: 0 },
          });
          break;
        case "info":
          await this.update(sid, { sessionUpdate: "session_info_update", title: rest, updatedAt: "2027-01-04T10:00:00Z" });
          break;
        case "commands":
          await this.update(sid, { sessionUpdate: "available_commands_update", availableCommands: COMMANDS });
          break;
        case "config":
          await this.update(sid, { sessionUpdate: "config_option_update", configOptions: configOptions(session) });
          break;
        case "meta_usage":
          await this.update(sid, {
            sessionUpdate: "agent_message_chunk",
            content: { type: "text", text: "" },
            _meta: { usage: { inputTokens: 10, outputTokens: 5 } },
          });
          break;
        case "answer_usage":
          usage = { inputTokens: 1523, outputTokens: 211, cachedReadTokens: 1024, totalTokens: 1734 };
          break;
        case "blocks":
          await this.say(
            sid,
            "blocks:" +
              params.prompt
                .map((b) => {
                  if (b.type === "image") return `image(${b.mimeType},${b.data})`;
                  if (b.type === "resource") return `resource(${b.resource.uri},${b.resource.text})`;
                  if (b.type === "resource_link") return `resource_link(${b.uri},${b.name})`;
                  return b.type;
                })
                .join(";"),
          );
          break;
        case "permission":
        case "permission_bare": {
          const toolCall =
            cmd === "permission"
              ? {
                  toolCallId: "t9",
                  title: "Edit files",
                  kind: "edit",
                  status: "pending",
                  rawInput: { file: "a.txt", n: 2 },
                  locations: [{ path: "/w/a.txt", line: 3 }, { path: "/w/b.txt" }],
                  content: [
                    { type: "diff", path: "/w/a.txt", oldText: "old", newText: "new" },
                    { type: "content", content: { type: "text", text: "note" } },
                    { type: "diff", path: "/w/b.txt", newText: "fresh" },
                  ],
                }
              : { toolCallId: "t10" };
          const res = await this.conn.requestPermission({
            sessionId: sid,
            toolCall,
            options: [
              { optionId: "allow", name: "Allow", kind: "allow_once" },
              { optionId: "deny", name: "Deny", kind: "reject_once" },
            ],
          });
          const o = res.outcome;
          await this.say(sid, o.outcome === "selected" ? `permission:selected:${o.optionId}` : `permission:${o.outcome}`);
          break;
        }
        case "read": {
          const req = { sessionId: sid, path: args[0] };
          if (args.length > 1) req.line = Number(args[1]);
          if (args.length > 2) req.limit = Number(args[2]);
          try {
            const r = await this.conn.readTextFile(req);
            await this.say(sid, "read:" + JSON.stringify(r.content));
          } catch (e) {
            await this.say(sid, "read-error:" + errText(e));
          }
          break;
        }
        case "write": {
          const path = args[0];
          const content = rest.slice(rest.indexOf(path) + path.length + 1);
          try {
            await this.conn.writeTextFile({ sessionId: sid, path, content });
            await this.say(sid, "write:ok");
          } catch (e) {
            await this.say(sid, "write-error:" + errText(e));
          }
          break;
        }
        case "terminal":
          try {
            await this.conn.createTerminal({ sessionId: sid, command: "ls" });
            await this.say(sid, "terminal:ok");
          } catch (e) {
            await this.say(sid, "terminal-error:" + errText(e));
          }
          break;
        case "ext":
          try {
            await this.conn.extMethod("_mirn/unknown", { a: 1 });
            await this.say(sid, "ext:ok");
          } catch (e) {
            await this.say(sid, "ext-error:" + errText(e));
          }
          break;
        case "cwd":
          await this.say(sid, "cwd:" + session.cwd);
          break;
        case "env":
          await this.say(sid, "env:" + (process.env[args[0]] ?? "<unset>"));
          break;
        case "fail":
          throw RequestError.internalError({ details: "prompt failed on purpose" });
        case "fail_big":
          throw RequestError.internalError({ details: "e".repeat(Number(args[0])) });
        case "crash":
          process.exit(3);
          break;
        case "slow":
          await new Promise((resolve) => {
            session.cancel = resolve;
            if (session.cancelled) resolve();
          });
          session.cancel = undefined;
          return { stopReason: "cancelled" };
        case "deaf":
          return new Promise(() => {});
        case "stop":
          stopReason = args[0];
          break;
        default:
          await this.say(sid, `unknown:${cmd}`);
      }
    }
    return usage ? { stopReason, usage } : { stopReason };
  }
}

new AgentSideConnection((conn) => new TestAgent(conn), ndJsonStream(output, input));
