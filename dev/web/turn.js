// One turn as the page shows it: the prompt, then in the order they arrived
// the pieces of the streamed answer, thoughts, tool cards, the plan,
// permission cards and notes, and below them a footer with how the turn
// stands (queued, cancelling, ended, failed), its usage and its session.
// Only content splits the answer: a line such as "Cancelling…" goes to the
// footer, so text that follows it goes on in the same piece.

import { renderDiff } from "/app/diff-view.js";
import { renderMarkdown } from "/app/markdown.js";
import { ToolCard } from "/app/tool-card.js";
import { button, el } from "/app/dom.js";


const number = new Intl.NumberFormat("en");

// What the page shows of a member that should be text: the text, else nothing.
export const textOf = (v) => (typeof v === "string" ? v : "");
// The objects of a member that should be a list of objects.
export const objectsOf = (v) => (Array.isArray(v) ? v.filter((x) => x !== null && typeof x === "object" && !Array.isArray(x)) : []);
// A count or an amount that can be shown, else 0.
const amount = (v) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0);

export function usageText(u) {
  const p = {};
  for (const k of ["context_used", "context_size", "input_tokens", "output_tokens", "cached_read_tokens", "thought_tokens", "cost_usd"]) p[k] = amount(u[k]);
  const parts = [];
  if (p.context_size || p.context_used) parts.push(`context ${number.format(p.context_used ?? 0)} / ${number.format(p.context_size ?? 0)} tokens`);
  if (p.input_tokens || p.output_tokens) {
    parts.push(`${number.format(p.input_tokens ?? 0)} in · ${number.format(p.output_tokens ?? 0)} out`);
  }
  if (p.cached_read_tokens) parts.push(`${number.format(p.cached_read_tokens)} cached`);
  if (p.thought_tokens) parts.push(`${number.format(p.thought_tokens)} thinking`);
  if (p.cost_usd) parts.push(`cost $${Number(p.cost_usd).toFixed(4)}`);
  return parts.join(" · ") || "usage reported";
}

// An error as a person reads it: an agent's error often ends in the JSON of
// its data ({"details": "..."}); its details or message stand in for it.
export function readableError(text) {
  const t = String(text ?? "");
  const at = t.indexOf("{");
  if (at < 0) return t;
  try {
    const data = JSON.parse(t.slice(at));
    const said = [data?.details, data?.message, data?.error].find((x) => typeof x === "string" && x !== "");
    if (said) return `${t.slice(0, at)}${said}`;
  } catch {
    // not JSON to the end: shown as it is
  }
  return t;
}

// What an answered permission card says on its one line.
function outcomeVerb(kind) {
  return { allow_once: "Allowed", allow_always: "Always allowed", reject_once: "Refused", reject_always: "Always refused" }[kind] ?? null;
}

const firstRenderMs = 50;

// `ctx.actions` holds what the buttons do (answer, retry, remove);
// `ctx.changed()` is called after the turn's content changed.
export class TurnView {
  constructor(turnId, ctx) {
    this.turnId = turnId;
    this.ctx = ctx;
    this.ended = false;
    this.sent = false; // its prompt went on the bus
    this.held = false; // its prompt waits in the page
    this.answered = false; // the result's answer is shown
    this.payload = null; // the prompt's payload
    this.segments = []; // { el, text } pieces of the answer
    this.stale = null; // the piece whose text is ahead of what it shows
    this.renderTimer = null;
    this.renderEvery = firstRenderMs;
    this.tools = new Map();
    this.permissions = new Map(); // permission id -> { card, request, answered }
    this.plan = null;
    this.root = el("article", "turn");
    this.root.dataset.turn = turnId;
    this.promptBox = el("div", "prompt");
    this.promptBox.hidden = true;
    this.badge = el("div", "turn-badge");
    this.badge.hidden = true;
    this.flow = el("div", "flow");
    this.foot = el("footer", "turn-foot");
    this.root.append(this.promptBox, this.badge, this.flow, this.foot);
  }

  get text() {
    return this.segments.map((x) => x.text).join("");
  }

  prompt(p) {
    this.sent = true;
    this.held = false;
    this.showPrompt(p);
  }

  // The prompt waits in the page for the session of the turn before it.
  hold(p) {
    this.held = true;
    this.showPrompt(p);
  }

  showPrompt(p) {
    this.payload = p;
    this.promptBox.hidden = false;
    this.promptBox.replaceChildren(el("div", "prompt-text", p.question ?? ""));
    const atts = Array.isArray(p.attachments) ? p.attachments : [];
    if (atts.length) {
      const list = el("div", "prompt-attachments");
      for (const a of atts) {
        if (a.type === "image" && typeof a.data === "string" && /^image\/(png|jpeg|gif|webp)$/.test(a.mime_type ?? "")) {
          const img = el("img", "attachment-image");
          img.src = `data:${a.mime_type};base64,${a.data}`;
          img.alt = a.name ? `attached image ${a.name}` : "attached image";
          list.append(img);
        } else {
          list.append(el("span", "attachment-chip", a.name || a.uri || a.type));
        }
      }
      this.promptBox.append(list);
    }
  }

  // Shows the turn's place: "running", "queued" (with a way to remove it),
  // "held" (waiting in the page) or nothing.
  setPlace(place) {
    if (this.place === place) return;
    this.place = place;
    this.root.dataset.place = place;
    this.badge.hidden = place !== "queued" && place !== "held";
    if (this.badge.hidden) return;
    const text = place === "held" ? "Queued: waits for the agent session of the turn before it" : "Queued behind the running turn";
    this.badge.replaceChildren(el("span", "queued", text), button("Remove", () => this.ctx.actions.remove(this), "remove"));
  }

  // The answer piece at the end of the flow, made when something else is last.
  lastSegment() {
    let seg = this.segments[this.segments.length - 1];
    if (!seg || this.flow.lastElementChild !== seg.el) {
      this.render();
      seg = { el: el("div", "answer markdown"), text: "" };
      this.segments.push(seg);
      this.flow.append(seg.el);
    }
    return seg;
  }

  appendText(text) {
    const seg = this.lastSegment();
    seg.text += text;
    // A long answer streamed in small chunks is rendered every few tens of
    // milliseconds, not once per chunk, and less often the longer a render
    // takes; anything added after it renders it first.
    this.stale = seg;
    this.renderTimer ??= setTimeout(() => this.render(), this.renderEvery);
  }

  // Brings the answer piece that is behind up to date.
  render() {
    clearTimeout(this.renderTimer);
    this.renderTimer = null;
    const seg = this.stale;
    this.stale = null;
    if (!seg) return;
    const t0 = performance.now();
    renderMarkdown(seg.el, seg.text);
    this.renderEvery = Math.max(firstRenderMs, Math.min(1000, 4 * (performance.now() - t0)));
    this.ctx.changed();
  }

  // Shows `text` as the whole answer, in place of the pieces seen so far.
  replaceText(text) {
    this.render();
    const [first, ...rest] = this.segments;
    for (const x of rest) x.el.remove();
    const seg = first ?? { el: el("div", "answer markdown"), text: "" };
    if (!first) this.flow.append(seg.el);
    seg.text = text;
    renderMarkdown(seg.el, text);
    this.segments = [seg];
  }

  // Adds `node` to the flow after what is shown so far.
  addToFlow(node) {
    this.render();
    this.flow.append(node);
    return node;
  }

  // A line in the footer, one per class: `cls` is its kind.
  footLine(cls, text) {
    let l = this.foot.querySelector(`:scope > .${cls.split(" ")[0]}`);
    if (!l) {
      l = el("div", `event ${cls}`);
      this.foot.append(l);
    }
    l.className = `event ${cls}`;
    l.textContent = text;
    return l;
  }

  cancelling() {
    if (!this.ended) this.footLine("status-line cancelling", "Cancelling…");
  }

  session(p) {
    this.footLine("session", `Agent session ${p.acp_session_id ?? "?"}${p.cwd ? ` in ${p.cwd}` : ""}`);
  }

  note(cls, text) {
    const n = this.addToFlow(el("div", cls, text));
    n.setAttribute("role", "note");
    return n;
  }

  thought(text) {
    const last = this.flow.lastElementChild;
    let box = last?.classList.contains("thought") ? last : null;
    if (!box) {
      box = el("details", "thought");
      box.append(el("summary", "", "Thinking"), el("div", "thought-text", ""));
      this.addToFlow(box);
    }
    box.querySelector(".thought-text").textContent += text;
  }

  // A user message of a replayed session: a prompt bubble in the flow.
  userText(text) {
    const last = this.flow.lastElementChild;
    const box = last?.classList.contains("replayed") ? last : this.addToFlow(el("div", "prompt replayed", ""));
    box.textContent += text;
  }

  showPlan(entries) {
    if (!this.plan) {
      this.plan = el("section", "plan card");
      this.plan.setAttribute("aria-label", "Plan");
      this.plan.append(el("h3", "", "Plan"), el("ol", "plan-list"));
      this.addToFlow(this.plan);
    }
    const list = this.plan.querySelector(".plan-list");
    list.replaceChildren();
    for (const e of objectsOf(entries)) {
      const status = ["pending", "in_progress", "completed"].includes(e.status) ? e.status : "pending";
      const li = el("li", "plan-entry");
      li.dataset.status = status;
      const mark = el("span", "plan-mark", status === "completed" ? "☑" : status === "in_progress" ? "◐" : "☐");
      mark.setAttribute("role", "img");
      mark.setAttribute("aria-label", status.replace("_", " "));
      li.append(mark, el("span", "plan-text", textOf(e.content)));
      if (e.priority === "high") li.append(el("span", "plan-priority", "high"));
      list.append(li);
    }
    this.ctx.changed();
  }

  tool(p) {
    const id = p.tool_call_id || `tool-${this.tools.size}`;
    let card = this.tools.get(id);
    if (!card) {
      card = new ToolCard(id);
      this.tools.set(id, card);
      this.addToFlow(card.root);
    }
    card.update(p);
  }

  update(p) {
    switch (p.kind) {
      case "message_chunk":
        // A chunk that reaches the bus after the turn's result is already in
        // the result's answer, which the turn shows whole.
        if (!this.answered) this.appendText(textOf(p.text));
        break;
      case "thought_chunk":
        this.thought(textOf(p.text));
        break;
      case "user_chunk":
        this.userText(textOf(p.text));
        break;
      case "tool_start":
      case "tool_update":
      case "tool_end":
        this.tool(p);
        break;
      case "plan":
        this.showPlan(p.entries);
        break;
      case "usage":
        this.footLine("usage", usageText(p));
        break;
      default:
        this.footLine("other", `update ${p.kind ?? "?"}`);
    }
  }

  permissionRequest(p) {
    const card = el("section", "permission card");
    card.dataset.permission = p.permission_id;
    const title = `${p.title || "(untitled tool call)"}${p.tool_kind ? ` (${p.tool_kind})` : ""}`;
    const head = el("h3", "perm-head", `Permission: ${title}`);
    head.tabIndex = -1;
    const body = el("div", "perm-body");
    for (const loc of Array.isArray(p.locations) ? p.locations : []) body.append(el("div", "location", textOf(loc)));
    for (const d of objectsOf(p.diffs)) body.append(renderDiff(d, () => this.ctx.changed()));
    const buttons = el("div", "options");
    const opts = Array.isArray(p.options) ? p.options : [];
    if (opts.length === 0) buttons.append(el("span", "muted", "The agent offered no options."));
    for (const o of opts) {
      const b = button(o.name || o.option_id, () => this.ctx.actions.answer(this.turnId, p.permission_id, { option_id: o.option_id }));
      b.className = `option ${String(o.kind ?? "").startsWith("allow") ? "allow" : "reject"}`;
      b.dataset.option = o.option_id;
      b.title = `${o.kind} (${o.option_id})`;
      buttons.append(b);
    }
    const dismiss = button("Dismiss", () => this.ctx.actions.answer(this.turnId, p.permission_id, { cancelled: true }), "dismiss");
    buttons.append(dismiss);
    const line = el("div", "perm-line");
    const outcome = el("span", "outcome");
    const unfold = button("Details", () => {
      const open = card.classList.toggle("unfolded");
      unfold.setAttribute("aria-expanded", String(open));
    }, "unfold");
    unfold.setAttribute("aria-expanded", "false");
    line.append(outcome, unfold);
    card.append(head, body, buttons, line);
    this.addToFlow(card);
    this.permissions.set(p.permission_id, { card, request: p, answered: false, title: p.title || "(untitled tool call)" });
    this.ctx.actions.attention?.("permission", `The agent asks: ${title}`);
    if (this.ended) this.closePermission(p.permission_id, "Not answered, the turn ended");
  }

  // Folds the card to its outcome line; keeps the focus on it when the
  // focus was in the card (its buttons are gone).
  closePermission(id, verb) {
    const perm = this.permissions.get(id);
    if (!perm || perm.answered) return;
    perm.answered = true;
    const hadFocus = perm.card.contains(document.activeElement);
    perm.card.classList.add("answered");
    for (const b of perm.card.querySelectorAll(".options button")) b.disabled = true;
    perm.card.querySelector(".outcome").textContent = `${verb}: ${perm.title}`;
    if (hadFocus) perm.card.querySelector(".unfold").focus();
    this.ctx.changed();
  }

  permissionResponse(p) {
    const perm = this.permissions.get(p.permission_id);
    if (!perm) return;
    if (p.cancelled) return this.closePermission(p.permission_id, "Dismissed");
    const o = (perm.request.options ?? []).find((x) => x.option_id === p.option_id);
    this.closePermission(p.permission_id, outcomeVerb(o?.kind) ?? `Answered "${o?.name ?? p.option_id}"`);
  }

  pendingPermissions() {
    return [...this.permissions].filter(([, v]) => !v.answered).map(([k]) => k);
  }

  end() {
    this.ended = true;
    this.render();
    for (const id of this.pendingPermissions()) this.closePermission(id, "Not answered, the turn ended");
    this.foot.querySelector(".cancelling")?.remove();
  }

  // The page gave up waiting for the turn's result (see the app's cancel).
  unseenEnd(p) {
    if (this.ended) return;
    this.end();
    this.footLine("status-line turn-end unseen", p.text ?? "The turn's end was not seen.");
  }

  // The page did not send the turn: the bridge is not there, or the message
  // cannot go on the bus.
  refused(p) {
    this.end();
    const l = this.footLine("status-line turn-error", p.text ?? "The prompt was not sent.");
    l.setAttribute("role", "alert");
  }

  result(env) {
    this.end();
    if (env.error) {
      const l = this.footLine("status-line turn-error", `Turn failed: ${readableError(env.error)}`);
      l.setAttribute("role", "alert");
      if (this.payload?.question) l.append(" ", button("Retry", () => this.ctx.actions.retry(this.payload), "retry"));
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
    if (reason === "cancelled") this.footLine("status-line turn-end cancelled", this.removed ? "Removed from the queue" : "Turn cancelled");
    else this.footLine("status-line turn-end", `Turn ended: ${reason}`);
  }
}
