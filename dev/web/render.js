// Turns a conversation's messages into the page. Everything the agent sends is
// text: Markdown goes through marked and then DOMPurify, diffs through
// diff2html and DOMPurify, and everything else is set as text content.

import { marked } from "/vendor/marked.js";
import DOMPurify from "/vendor/purify.js";

const purifyOptions = { FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select"], FORBID_ATTR: ["style"] };

export function markdown(text) {
  return DOMPurify.sanitize(marked.parse(text ?? "", { async: false }), purifyOptions);
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// HTML of a file change, or null when the diff libraries are missing.
function diffHTML(d) {
  const { Diff, Diff2Html } = globalThis;
  if (!Diff?.createTwoFilesPatch || !Diff2Html?.html) return null;
  let patch = Diff.createTwoFilesPatch(d.path, d.path, d.old_text ?? "", d.new_text ?? "").replace(/^Index: .*\n=+\n/, "");
  if (!d.old_text) patch = `diff --git a${d.path} b${d.path}\nnew file mode 100644\n${patch}`;
  const html = Diff2Html.html(patch, { drawFileList: false, outputFormat: "line-by-line", matching: "none" });
  return DOMPurify.sanitize(html, purifyOptions);
}

function renderDiff(d) {
  const box = el("div", "diff");
  const html = diffHTML(d);
  if (html) box.innerHTML = html;
  else box.append(el("pre", "diff-plain", `${d.path}\n--- old\n${d.old_text ?? ""}\n+++ new\n${d.new_text ?? ""}`));
  return box;
}

const number = new Intl.NumberFormat("en");

export function usageText(p) {
  const parts = [`context ${number.format(p.context_used ?? 0)} / ${number.format(p.context_size ?? 0)} tokens`];
  if (p.cost_usd) parts.push(`cost $${Number(p.cost_usd).toFixed(4)}`);
  return parts.join(" · ");
}

const renderMs = 50;

// One turn: the prompt, then in the order they arrived the pieces of the
// streamed answer, tool calls, permission requests and events, and how it
// ended. Text that follows a tool call or a request starts a new piece.
class TurnView {
  constructor(turnId, actions) {
    this.turnId = turnId;
    this.actions = actions;
    this.ended = false;
    this.answered = false; // the result's answer is shown
    this.segments = []; // { el, text } pieces of the answer
    this.stale = null; // the piece whose text is ahead of what it shows
    this.renderTimer = null;
    this.tools = new Map();
    this.permissions = new Map(); // permission id -> { card, request, answered }
    this.root = el("article", "turn");
    this.root.dataset.turn = turnId;
    this.promptBox = el("div", "prompt");
    this.promptBox.hidden = true;
    this.flow = el("div", "flow");
    this.root.append(this.promptBox, this.flow);
  }

  get text() {
    return this.segments.map((x) => x.text).join("");
  }

  prompt(p) {
    this.promptBox.hidden = false;
    this.promptBox.textContent = p.question ?? "";
  }

  appendText(text) {
    let seg = this.segments[this.segments.length - 1];
    if (!seg || this.flow.lastElementChild !== seg.el) {
      seg = { el: el("div", "answer markdown"), text: "" };
      this.segments.push(seg);
      this.flow.append(seg.el);
    }
    seg.text += text;
    // A long answer streamed in small chunks is rendered at most every
    // renderMs, not once per chunk; anything added after it renders it first.
    this.stale = seg;
    this.renderTimer ??= setTimeout(() => this.render(), renderMs);
  }

  // Brings the answer piece that is behind up to date.
  render() {
    clearTimeout(this.renderTimer);
    this.renderTimer = null;
    const seg = this.stale;
    this.stale = null;
    if (seg) seg.el.innerHTML = markdown(seg.text);
  }

  // Shows `text` as the whole answer, in place of the pieces seen so far.
  replaceText(text) {
    this.render();
    const [first, ...rest] = this.segments;
    for (const x of rest) x.el.remove();
    const seg = first ?? { el: el("div", "answer markdown"), text: "" };
    if (!first) this.flow.append(seg.el);
    seg.text = text;
    seg.el.innerHTML = markdown(text);
    this.segments = [seg];
  }

  line(cls, text) {
    this.render();
    const l = el("div", `event ${cls}`, text);
    this.flow.append(l);
    return l;
  }

  update(p) {
    switch (p.kind) {
      case "message_chunk":
        // A chunk that reaches the bus after the turn's result is already in
        // the result's answer, which the turn shows whole.
        if (!this.answered) this.appendText(p.text ?? "");
        break;
      case "tool_start":
      case "tool_end": {
        const id = p.tool_call_id || `tool-${this.tools.size}`;
        let row = this.tools.get(id);
        if (!row) {
          this.render();
          row = { div: el("div", "tool"), title: el("span", "tool-title"), state: el("span", "tool-state") };
          row.div.append(row.title, row.state);
          row.div.dataset.toolCall = id;
          this.tools.set(id, row);
          this.flow.append(row.div);
        }
        if (p.title) row.title.textContent = p.title + (p.tool_kind ? ` (${p.tool_kind})` : "");
        else if (!row.title.textContent) row.title.textContent = id;
        const state = p.kind === "tool_start" ? "running" : p.status || "ended";
        row.state.textContent = state;
        row.div.dataset.state = state;
        break;
      }
      case "usage": {
        const u = this.root.querySelector(".usage") ?? this.line("usage", "");
        u.textContent = usageText(p);
        break;
      }
      default:
        this.line("other", `update ${p.kind ?? "?"}`);
    }
  }

  permissionRequest(p) {
    this.render();
    const card = el("section", "permission card");
    card.dataset.permission = p.permission_id;
    card.append(el("h3", "", `Permission: ${p.title || "(untitled tool call)"}${p.tool_kind ? ` (${p.tool_kind})` : ""}`));
    for (const loc of p.locations ?? []) card.append(el("div", "location", loc));
    for (const d of p.diffs ?? []) card.append(renderDiff(d));
    const buttons = el("div", "options");
    const opts = Array.isArray(p.options) ? p.options : [];
    if (opts.length === 0) buttons.append(el("span", "muted", "The agent offered no options."));
    for (const o of opts) {
      const b = el("button", `option ${String(o.kind ?? "").startsWith("allow") ? "allow" : "reject"}`, o.name || o.option_id);
      b.type = "button";
      b.dataset.option = o.option_id;
      b.title = `${o.kind} (${o.option_id})`;
      b.addEventListener("click", () => this.actions.answer(this.turnId, p.permission_id, { option_id: o.option_id }));
      buttons.append(b);
    }
    const dismiss = el("button", "dismiss", "Dismiss");
    dismiss.type = "button";
    dismiss.addEventListener("click", () => this.actions.answer(this.turnId, p.permission_id, { cancelled: true }));
    buttons.append(dismiss);
    const outcome = el("div", "outcome");
    card.append(buttons, outcome);
    this.flow.append(card);
    this.permissions.set(p.permission_id, { card, request: p, answered: false });
    if (this.ended) this.closePermission(p.permission_id, "the turn had ended");
  }

  closePermission(id, text) {
    const perm = this.permissions.get(id);
    if (!perm || perm.answered) return;
    perm.answered = true;
    perm.card.classList.add("answered");
    for (const b of perm.card.querySelectorAll("button")) b.disabled = true;
    perm.card.querySelector(".outcome").textContent = text;
  }

  permissionResponse(p) {
    const perm = this.permissions.get(p.permission_id);
    if (!perm) return;
    if (p.cancelled) return this.closePermission(p.permission_id, "Dismissed");
    const o = (perm.request.options ?? []).find((x) => x.option_id === p.option_id);
    this.closePermission(p.permission_id, `Answered: ${o?.name ?? p.option_id}`);
  }

  pendingPermissions() {
    return [...this.permissions].filter(([, v]) => !v.answered).map(([k]) => k);
  }

  // The page gave up waiting for the turn's result (see the app's cancel).
  unseenEnd(p) {
    if (this.ended) return;
    this.ended = true;
    for (const id of this.pendingPermissions()) this.closePermission(id, "the turn ended");
    this.line("turn-end unseen", p.text ?? "The turn's end was not seen.");
  }

  result(env) {
    this.ended = true;
    for (const id of this.pendingPermissions()) this.closePermission(id, "the turn ended");
    if (env.error) {
      const l = this.line("turn-error", `Turn failed: ${env.error}`);
      l.setAttribute("role", "alert");
      return;
    }
    const p = env.payload ?? {};
    // A page that was away missed chunks, and chunks may still be on their
    // way; the result holds the whole answer.
    if (typeof p.answer === "string") {
      this.answered = true;
      if (p.answer !== this.text) this.replaceText(p.answer);
    }
    const reason = p.stop_reason || "(no stop reason)";
    this.line(reason === "cancelled" ? "turn-end cancelled" : "turn-end", reason === "cancelled" ? "Turn cancelled" : `Turn ended: ${reason}`);
  }
}

// A conversation's transcript. `actions.answer(turnId, permissionId, answer)`
// is called when a permission button is pressed.
export class ConversationView {
  constructor(root, actions) {
    this.root = root;
    this.actions = actions;
    this.turns = new Map();
    this.order = [];
    root.replaceChildren();
  }

  turn(turnId) {
    let t = this.turns.get(turnId);
    if (!t) {
      t = new TurnView(turnId, this.actions);
      this.turns.set(turnId, t);
      this.order.push(t);
      this.root.append(t.root);
    }
    return t;
  }

  notice(text) {
    const n = el("div", "away-notice", text);
    n.setAttribute("role", "note");
    this.root.append(n);
    return n;
  }

  apply(env) {
    const p = env.payload ?? {};
    switch (env.type) {
      case "prompt":
        this.turn(env.turn_id).prompt(p);
        break;
      case "cancel":
        if (!this.turn(env.turn_id).ended) this.turn(env.turn_id).line("cancelling", "Cancelling…");
        break;
      case "permission_response":
        this.turn(env.turn_id).permissionResponse(p);
        break;
      case "session_started":
        this.turn(env.turn_id).line("session", `Agent session ${p.acp_session_id ?? "?"}${p.cwd ? ` in ${p.cwd}` : ""}`);
        break;
      case "update":
        this.turn(env.turn_id).update(p);
        break;
      case "permission_request":
        this.turn(env.turn_id).permissionRequest(p);
        break;
      case "result":
        this.turn(env.turn_id).result(env);
        break;
      case "local_unseen_end":
        this.turn(env.turn_id).unseenEnd(p);
        break;
      default:
        this.turn(env.turn_id).line("other", `message of type ${env.type}`);
    }
  }

  // The newest turn that has not ended, or null.
  running() {
    for (let i = this.order.length - 1; i >= 0; i--) if (!this.order[i].ended) return this.order[i];
    return null;
  }
}
