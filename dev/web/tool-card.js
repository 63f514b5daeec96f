// A tool call as a card: its title, kind and state on one line, opening to
// the files it touches, its input, its output and the changes it makes.
// Later updates of the same call change the card in place; what an update
// leaves out keeps its earlier value (a finished call keeps its kind).

import { renderDiff } from "/app/diff-view.js";
import { el } from "/app/dom.js";
import { objectsOf, textOf } from "/app/turn.js";

// The state a card shows for an update: running, completed, failed or ended.
function stateOf(p) {
  if (p.status === "completed" || p.status === "failed") return p.status;
  if (p.kind === "tool_end") return "ended";
  return "running";
}

function json(v) {
  if (typeof v === "string") return v;
  try {
    return JSON.stringify(v, null, 2);
  } catch {
    return String(v);
  }
}

export class ToolCard {
  constructor(id) {
    this.data = { tool_call_id: id };
    this.root = el("details", "tool");
    this.root.dataset.toolCall = id;
    const summary = el("summary", "tool-line");
    this.mark = el("span", "tool-mark", "⚙");
    this.mark.setAttribute("aria-hidden", "true");
    this.title = el("span", "tool-title", id);
    this.kind = el("span", "tool-kind", "");
    this.state = el("span", "tool-state", "");
    summary.append(this.mark, this.title, this.kind, this.state);
    this.body = el("div", "tool-body");
    this.root.append(summary, this.body);
    this.root.addEventListener("toggle", () => {
      if (this.root.open) this.drawBody();
    });
  }

  // Takes a tool_start, tool_update or tool_end payload.
  update(p) {
    for (const k of ["title", "tool_kind"]) if (typeof p[k] === "string" && p[k] !== "") this.data[k] = p[k];
    for (const k of ["locations", "content"]) if (objectsOf(p[k]).length) this.data[k] = objectsOf(p[k]);
    for (const k of ["raw_input", "raw_output"]) if (p[k] !== undefined && p[k] !== null && p[k] !== "") this.data[k] = p[k];
    if (typeof p.status === "string" && p.status) this.data.status = p.status;
    const state = stateOf(p);
    this.root.dataset.state = state;
    this.state.textContent = state === "running" && p.status === "pending" ? "pending" : state;
    this.title.textContent = this.data.title || this.data.tool_call_id;
    this.kind.textContent = this.data.tool_kind ?? "";
    this.kind.hidden = !this.data.tool_kind;
    this.root.classList.toggle("has-details", this.hasDetails());
    if (this.root.open) this.drawBody();
  }

  hasDetails() {
    const d = this.data;
    return Boolean(d.locations?.length || d.content?.length || d.raw_input !== undefined || d.raw_output !== undefined);
  }

  section(label, ...children) {
    const s = el("div", "tool-section");
    s.append(el("div", "tool-label", label), ...children);
    return s;
  }

  pre(text) {
    const p = el("pre", "tool-text", text);
    p.tabIndex = 0;
    return p;
  }

  drawBody() {
    const d = this.data;
    const parts = [];
    if (d.locations?.length) {
      const ul = el("ul", "tool-locations");
      for (const loc of d.locations) {
        const text = `${textOf(loc.path)}${Number.isInteger(loc.line) ? `:${loc.line}` : ""}`;
        ul.append(el("li", "location", text));
      }
      parts.push(this.section("Files", ul));
    }
    if (d.raw_input !== undefined) parts.push(this.section("Input", this.pre(json(d.raw_input))));
    const texts = [];
    for (const c of d.content ?? []) {
      if (c.type === "diff") parts.push(this.section("Change", renderDiff(c)));
      else if (c.type === "text") texts.push(textOf(c.text));
      else if (c.type === "terminal") texts.push(`[terminal ${textOf(c.terminal_id)}]`);
      else if (c.type === "image") texts.push(`[image ${textOf(c.mime_type)}]`);
    }
    if (texts.length) parts.push(this.section("Output", this.pre(texts.join("\n"))));
    if (d.raw_output !== undefined) parts.push(this.section("Result", this.pre(json(d.raw_output))));
    if (parts.length === 0) parts.push(el("div", "muted", "The agent sent no details of this call."));
    this.body.replaceChildren(...parts);
  }
}
