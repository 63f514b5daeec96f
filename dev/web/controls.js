// The open conversation's agent session as controls: its mode and its
// options (the model among them) as pickers holding the agent's current
// values, the context meter, and the agent's list of sessions to open one.
// A change goes to the agent as a control message; the picker waits for
// its control_result and goes back, with the error shown, when it failed.

import { button, el } from "/app/dom.js";
import { objectsOf } from "/app/turn.js";

const number = new Intl.NumberFormat("en");

function optionList(options) {
  const out = [];
  for (const o of Array.isArray(options) ? options : []) {
    if (Array.isArray(o?.options)) {
      const g = el("optgroup");
      g.label = o.name ?? o.group ?? "";
      for (const x of o.options) g.append(new Option(x.name ?? x.value, x.value));
      out.push(g);
    } else if (o && o.value !== undefined) {
      out.push(new Option(o.name ?? String(o.value), o.value));
    }
  }
  return out;
}

export class SessionBar {
  constructor({ bar, modeLabel, modePicker, configBox, meterBox, meter, meterText, note, onSetMode, onSetOption }) {
    Object.assign(this, { bar, modeLabel, modePicker, configBox, meterBox, meter, meterText, note, onSetMode, onSetOption });
    modePicker.addEventListener("change", () => this.change(modePicker, () => this.onSetMode(modePicker.value), this.mode?.current_mode_id));
    this.reset();
  }

  reset() {
    this.mode = null; // { current_mode_id, modes }
    this.options = []; // config options as the agent sent them
    this.usage = null;
    this.draw();
  }

  take(p) {
    if (p.kind === "mode") {
      const modes = objectsOf(p.modes).filter((m) => typeof m.id === "string");
      const current = typeof p.current_mode_id === "string" ? p.current_mode_id : "";
      this.mode = { current_mode_id: current, modes: modes.length ? modes : this.mode?.modes ?? [] };
    } else if (p.kind === "config_options" && Array.isArray(p.config_options)) {
      this.options = objectsOf(p.config_options).filter((o) => typeof o.id === "string");
    } else if (p.kind === "usage") {
      const counts = {};
      for (const k of ["context_used", "context_size", "cost_usd"]) if (typeof p[k] === "number" && Number.isFinite(p[k]) && p[k] >= 0) counts[k] = p[k];
      this.usage = { ...this.usage, ...counts };
    } else {
      return;
    }
    this.draw();
  }

  // Runs a change; the picker is disabled until the agent answered.
  async change(select, run, previous) {
    select.disabled = true;
    this.note.textContent = "";
    try {
      await run();
    } catch (err) {
      if (previous !== undefined) select.value = previous;
      this.note.textContent = `Not changed: ${err.message}`;
    } finally {
      select.disabled = false;
    }
  }

  draw() {
    const modeInOptions = this.options.some((o) => o.category === "mode");
    const modes = this.mode?.modes ?? [];
    this.modeLabel.hidden = modeInOptions || modes.length === 0;
    if (!this.modeLabel.hidden) {
      this.modePicker.replaceChildren(...modes.map((m) => new Option(m.name || m.id, m.id)));
      this.modePicker.value = this.mode.current_mode_id ?? "";
      this.modePicker.title = modes.find((m) => m.id === this.mode.current_mode_id)?.description ?? "";
    }
    const pickers = [];
    for (const o of this.options) {
      if (o.type !== "select" && !Array.isArray(o.options)) continue;
      const label = el("label", "config-option");
      label.dataset.config = o.id;
      const select = el("select");
      select.append(...optionList(o.options));
      select.value = o.currentValue ?? o.current_value ?? "";
      select.dataset.config = o.id;
      select.addEventListener("change", () => this.change(select, () => this.onSetOption(o.id, select.value), o.currentValue ?? o.current_value));
      label.append(`${o.name ?? o.id} `, select);
      pickers.push(label);
    }
    this.configBox.replaceChildren(...pickers);
    const u = this.usage;
    this.meterBox.hidden = !u?.context_size;
    if (u?.context_size) {
      const used = u.context_used ?? 0;
      this.meter.value = Math.min(1, used / u.context_size);
      const pct = Math.round((100 * used) / u.context_size);
      this.meterText.textContent = `${pct}% of ${number.format(u.context_size)} tokens${u.cost_usd ? ` · $${Number(u.cost_usd).toFixed(4)}` : ""}`;
      this.meter.title = `${number.format(used)} of ${number.format(u.context_size)} tokens of context used`;
    }
    this.bar.hidden = this.modeLabel.hidden && pickers.length === 0 && this.meterBox.hidden;
  }
}

// The agent's sessions, listed on demand, each with a button that opens it
// in the open conversation (the agent replays its history there).
export class SessionList {
  constructor({ list, onOpen }) {
    this.list = list;
    this.onOpen = onOpen;
  }

  clear() {
    this.list.replaceChildren();
  }

  loading() {
    this.list.replaceChildren(el("li", "muted", "asking the agent…"));
  }

  failed(message) {
    this.list.replaceChildren(el("li", "error", message));
  }

  show(sessions, current) {
    if (!sessions.length) return this.list.replaceChildren(el("li", "muted", "The agent has no sessions."));
    this.list.replaceChildren(
      ...sessions.map((s) => {
        const li = el("li", "agent-session");
        li.dataset.session = s.acp_session_id;
        const title = s.title || s.acp_session_id;
        li.append(el("span", "name", title), el("span", "detail", `${s.cwd ?? ""}${s.updated_at ? ` · ${s.updated_at}` : ""}`));
        if (s.acp_session_id === current) li.append(el("span", "badge online", "this conversation's"));
        else {
          const b = button("Open", () => this.onOpen(s), "open-session");
          b.setAttribute("aria-label", `Open the agent session ${title}`);
          li.append(b);
        }
        return li;
      }),
    );
  }
}
