// A conversation's transcript: its turns in order, each shown by a TurnView
// (turn.js), and the view's place at the end. The view follows new content
// while the reader is at the end (or has not moved), and stays put once the
// reader scrolled up, so that nothing moves under a finger. Messages that
// hold the agent session's state (mode, options, commands, title, usage)
// go to `actions.sessionState` as well.

import { el } from "/app/dom.js";
import { TurnView } from "/app/turn.js";
import { controlTypes } from "/app/wire.js";

const sessionKinds = new Set(["mode", "config_options", "commands", "session_info"]);
const nearEnd = 60; // px: closer than this to the end counts as at the end

export class ConversationView {
  constructor(root, actions) {
    this.root = root;
    this.actions = actions;
    this.turns = new Map();
    this.order = [];
    this.follow = true;
    this.lastTop = 0;
    this.ctx = { actions, changed: () => this.settle() };
    root.replaceChildren();
    this.onScroll = () => {
      const top = root.scrollTop;
      if (root.scrollHeight - top - root.clientHeight < nearEnd) this.follow = true;
      else if (top < this.lastTop - 2) this.follow = false; // only the reader scrolls up
      this.lastTop = top;
    };
    root.addEventListener("scroll", this.onScroll, { passive: true });
  }

  close() {
    this.root.removeEventListener("scroll", this.onScroll);
    for (const t of this.order) clearTimeout(t.renderTimer);
  }

  // Keeps the end in view when following.
  settle() {
    if (!this.follow) return;
    this.root.scrollTop = this.root.scrollHeight;
    this.lastTop = this.root.scrollTop;
  }

  turn(turnId) {
    let t = this.turns.get(turnId);
    if (!t) {
      t = new TurnView(turnId, this.ctx);
      this.turns.set(turnId, t);
      this.order.push(t);
      this.root.append(t.root);
    }
    return t;
  }

  removeTurn(turnId) {
    const t = this.turns.get(turnId);
    if (!t) return;
    t.root.remove();
    this.turns.delete(turnId);
    this.order = this.order.filter((x) => x !== t);
    this.refreshPlaces();
  }

  // The note that the page missed what went by while it was away: inside the
  // turn that was running then, where the gap is, or between turns.
  away(text) {
    const t = this.running();
    const n = t ? t.note("away-notice", text) : this.root.appendChild(el("div", "away-notice", text));
    n.setAttribute("role", "note");
    this.settle();
  }

  // A prompt that waits in the page: shown at the end, marked as queued.
  hold(turnId, payload) {
    this.turn(turnId).hold(payload);
    this.refreshPlaces();
    this.settle();
  }

  apply(env) {
    const p = env.payload ?? {};
    const id = env.turn_id;
    switch (env.type) {
      case "prompt":
        this.turn(id).prompt(p);
        this.refreshPlaces();
        break;
      case "cancel":
        this.turns.get(id)?.cancelling();
        break;
      case "permission_response":
        this.turns.get(id)?.permissionResponse(p);
        break;
      case "session_started":
        this.turn(id).session(p);
        this.turn(id).started = true;
        break;
      case "update":
        if (sessionKinds.has(p.kind)) {
          this.actions.sessionState(p);
          break;
        }
        if (p.kind === "usage") this.actions.sessionState(p);
        // The agent's usage between turns (turn id "") belongs to no turn.
        if (p.kind === "usage" && !id) break;
        this.turn(id).update(p);
        this.turn(id).started = true;
        break;
      case "permission_request":
        this.turn(id).permissionRequest(p);
        this.turn(id).started = true;
        break;
      case "result":
        this.turn(id).result(env);
        this.refreshPlaces();
        this.actions.turnEnded?.(this.turn(id), env);
        break;
      case "open_session":
        this.turn(id).footLine("session", `History of agent session ${p.acp_session_id ?? "?"}`);
        break;
      case "control_result":
        if (this.turns.has(id)) {
          const t = this.turns.get(id);
          t.end();
          if (env.error) t.footLine("status-line turn-error", `Could not open the session: ${env.error}`);
          else t.footLine("status-line turn-end", "Session opened: prompts from here continue it");
        }
        break;
      case "local_unseen_end":
        this.turn(id).unseenEnd(p);
        this.refreshPlaces();
        break;
      case "local_refused":
        this.turn(id).refused(p);
        this.refreshPlaces();
        break;
      case "local_away":
        this.away(p.text);
        break;
      default:
        if (!controlTypes.includes(env.type)) this.turn(id).footLine("other", `message of type ${env.type}`);
    }
    this.settle();
  }

  // Marks the turns' places: the oldest turn sent and not ended runs, later
  // ones wait behind it on the bridge, and held ones wait in the page.
  refreshPlaces() {
    let first = true;
    for (const t of this.order) {
      if (t.held) t.setPlace("held");
      else if (!t.sent || t.ended) t.setPlace("");
      else {
        t.setPlace(first ? "running" : "queued");
        first = false;
      }
    }
  }

  // The turn that runs now (the oldest sent and not ended), or null.
  running() {
    return this.order.find((t) => t.sent && !t.ended && !t.held) ?? null;
  }

  // Turns sent and not ended, oldest first.
  unfinished() {
    return this.order.filter((t) => t.sent && !t.ended && !t.held);
  }
}
