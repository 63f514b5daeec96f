// The ACP agent of the browser tests, on the official SDK: answers that
// exercise the page (Markdown, long answers, long diffs, slow turns, tools).
// The prompt is a script, one command per line; any other line is answered
// with "You said: LINE".
//
//   say TEXT        one message chunk holding TEXT
//   markdown        an answer with a heading, a code block, a table, a task list and a link
//   long N          N chunks "wI " (a new paragraph every 25 chunks)
//   edit N          asks to edit notes.py with a diff of N changed lines; says "allowed" or "refused"
//   tool            a read tool call (kind read) that completes in an update without its kind
//   wait            waits until the turn is cancelled, then stops with "cancelled"
//   fail            answers the prompt with an error
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const acp = await import(path.join(root, "dev", "node_modules", "@agentclientprotocol", "sdk", "dist", "acp.js"));

const markdown = [
  "## Parser notes\n\n",
  "The parser reads **one line** at a time; see [the docs](https://example.com/docs).\n\n",
  "```python\ndef parse(line):\n    # split on commas\n    return [x.strip() for x in line.split(\",\")]\n```\n\n",
  "| field | type |\n|---|---|\n| name | text |\n| size | integer |\n\n",
  "- [x] read the file\n- [ ] write the tests\n",
];

function diffOf(n) {
  const old = Array.from({ length: n }, (_, i) => `value_${i} = ${i}`).join("\n");
  const now = Array.from({ length: n }, (_, i) => `value_${i} = ${i * 10}  # scaled`).join("\n");
  return { old, now };
}

class WebTestAgent {
  constructor(conn) {
    this.conn = conn;
    this.sessions = new Map(); // id -> { cwd, cancel }
    this.count = 0;
  }

  async initialize() {
    return { protocolVersion: acp.PROTOCOL_VERSION, agentCapabilities: { loadSession: true }, authMethods: [] };
  }

  async authenticate() {
    return {};
  }

  async newSession(params) {
    const sessionId = `web-${++this.count}-${Date.now()}`;
    this.sessions.set(sessionId, { cwd: params.cwd, cancel: null, cancelled: false });
    return { sessionId };
  }

  async loadSession(params) {
    if (!this.sessions.has(params.sessionId)) this.sessions.set(params.sessionId, { cwd: params.cwd, cancel: null, cancelled: false });
    return {};
  }

  async setSessionMode() {
    return {};
  }

  async cancel(params) {
    const s = this.sessions.get(params.sessionId);
    if (!s) return;
    s.cancelled = true;
    s.cancel?.();
  }

  async say(sessionId, text) {
    await this.conn.sessionUpdate({ sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } });
  }

  async prompt(params) {
    const sid = params.sessionId;
    const s = this.sessions.get(sid);
    s.cancelled = false;
    const text = params.prompt.map((b) => (b.type === "text" ? b.text : "")).join("");
    for (const line of text.split("\n")) {
      const sp = line.indexOf(" ");
      const cmd = sp < 0 ? line : line.slice(0, sp);
      const rest = sp < 0 ? "" : line.slice(sp + 1);
      if (s.cancelled) return { stopReason: "cancelled" };
      switch (cmd) {
        case "":
          break;
        case "say":
          await this.say(sid, rest);
          break;
        case "markdown":
          for (const part of markdown) await this.say(sid, part);
          break;
        case "long":
          for (let i = 0; i < Number(rest); i++) await this.say(sid, (i + 1) % 25 === 0 ? `w${i}\n\n` : `w${i} `);
          break;
        case "edit": {
          const { old, now } = diffOf(Number(rest));
          const file = path.join(s.cwd || "/tmp", "notes.py");
          const toolCall = {
            toolCallId: `edit-${Date.now()}`,
            title: "Edit notes.py",
            kind: "edit",
            status: "pending",
            locations: [{ path: file }],
            content: [{ type: "diff", path: file, oldText: old, newText: now }],
          };
          await this.conn.sessionUpdate({ sessionId: sid, update: { sessionUpdate: "tool_call", ...toolCall } });
          const res = await this.conn.requestPermission({
            sessionId: sid,
            toolCall,
            options: [
              { optionId: "allow", name: "Allow", kind: "allow_once" },
              { optionId: "reject", name: "Reject", kind: "reject_once" },
            ],
          });
          const allowed = res.outcome.outcome === "selected" && res.outcome.optionId === "allow";
          await this.conn.sessionUpdate({
            sessionId: sid,
            update: { sessionUpdate: "tool_call_update", toolCallId: toolCall.toolCallId, status: allowed ? "completed" : "failed" },
          });
          await this.say(sid, allowed ? "allowed" : "refused");
          break;
        }
        case "tool":
          await this.conn.sessionUpdate({
            sessionId: sid,
            update: { sessionUpdate: "tool_call", toolCallId: "read-1", title: "Read parser.py", kind: "read", status: "in_progress" },
          });
          await this.conn.sessionUpdate({ sessionId: sid, update: { sessionUpdate: "tool_call_update", toolCallId: "read-1", status: "completed" } });
          break;
        case "wait":
          await new Promise((resolve) => {
            s.cancel = resolve;
            if (s.cancelled) resolve();
          });
          s.cancel = null;
          return { stopReason: "cancelled" };
        case "fail":
          throw acp.RequestError.internalError({ details: "the agent failed on purpose" });
        default:
          await this.say(sid, `You said: ${line}\n`);
      }
    }
    return { stopReason: "end_turn" };
  }
}

new acp.AgentSideConnection((conn) => new WebTestAgent(conn), acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
