// The open conversation: its feed of messages (a stream when the bus keeps
// one, core subjects otherwise), its log, its view, and what the page sends
// to its bridge. Prompts of one conversation go on in one agent session: a
// prompt sent while a turn runs names that session, so the bridge runs it
// after the running one; when the session is not known yet (the running turn
// made it and has not said so), the prompt waits in the page, shown as
// queued, until the session is known or the turn has ended.

import { CoreFeed, StreamFeed } from "/app/bus.js";
import { ConversationLog } from "/app/store.js";
import { ConversationView } from "/app/view.js";
import { envelope, protocol, ulid } from "/app/wire.js";

export const awayText =
  "Updates that were published while this page was away are not shown: the bus keeps no history for it (core mode). What follows is live.";
const elsewhereText = (session) =>
  `This browser has not seen the earlier messages of this conversation: the bus keeps no history for it (core mode). Prompts from here continue its agent session ${session}.`;
const cancelGraceMs = 5000;
const controlWaitMs = 30000;

// `hooks`: bus, user, transcript (element), check(bridge) (a ping),
// sessionState(p), learnTitle(env), live(env, turn) for messages that arrive
// while the page is caught up, changed(), answer/retry wiring.
export class Conversation {
  constructor(id, bridge, hooks) {
    this.id = id;
    this.bridge = bridge;
    this.hooks = hooks;
    this.log = null;
    this.view = null;
    this.feed = null;
    this.resumable = false;
    this.stream = null;
    this.caughtUp = false;
    this.closed = false;
    this.pending = new Map(); // control request turn id -> { resolve, reject, timer }
    this.releasing = false;
    this.unseenHistory = null; // the agent session whose earlier messages this page has not seen
  }

  get sessionId() {
    return this.log?.sessionId ?? null;
  }

  // Reads what there is and listens; throws when the feed cannot start.
  async open() {
    const { bus } = this.hooks;
    this.stream = await bus.historyStream(this.bridge, this.id);
    if (this.closed) return;
    const feed = this.stream ? new StreamFeed(bus, this.stream) : new CoreFeed(bus);
    this.resumable = feed.resumable;
    this.log = new ConversationLog(localStorage, this.hooks.user, this.id, { keepEntries: !feed.resumable });
    // Another client may have run this conversation: its agent session, as
    // the backend records it, is the one to continue.
    const continued = !this.log.sessionId && this.hooks.knownSession;
    if (continued) this.log.setSession(this.hooks.knownSession, null);
    this.view = new ConversationView(this.hooks.transcript, {
      answer: (turnId, permissionId, choice) => this.answer(turnId, permissionId, choice),
      retry: (payload) => this.hooks.retry(payload),
      remove: (turn) => this.remove(turn),
      sessionState: (p) => this.hooks.sessionState(p),
      attention: (what, text) => this.caughtUp && this.hooks.attention(what, text),
      turnEnded: (turn, env) => this.caughtUp && this.hooks.turnEnded(turn, env),
    });
    for (const { env } of this.log.entries) {
      this.view.apply(env);
      this.learn(env, null);
    }
    // In core mode the bus kept nothing while the page was away: the gap is
    // noted once, where it is (two openings with nothing between are one gap).
    const last = this.log.entries[this.log.entries.length - 1]?.env;
    if (last && !feed.resumable && last.type !== "local_away") this.note(awayText);
    if (!last && !feed.resumable && continued) {
      this.note(elsewhereText(this.hooks.knownSession));
      this.unseenHistory = this.hooks.knownSession; // the agent may replay it (see the app)
    }
    this.feed = await feed.open({
      bridge: this.bridge,
      conversation: this.id,
      after: this.log.lastSeq,
      onEnvelope: (env, seq) => {
        if (this.closed) return;
        this.hooks.readOK?.();
        this.receive(env, seq);
      },
      onError: (err) => this.hooks.readError?.(err),
      onCaughtUp: () => this.caughtUpNow(),
    });
  }

  close() {
    this.closed = true;
    this.feed?.close();
    this.view?.close();
    this.log?.close();
    for (const p of this.pending.values()) {
      clearTimeout(p.timer);
      p.reject(new Error("the conversation was closed"));
    }
  }

  caughtUpNow() {
    if (this.caughtUp || this.closed) return;
    this.caughtUp = true;
    for (const h of this.log.held) this.view.hold(h.turnId, h.payload);
    this.release();
    this.hooks.changed();
  }

  // A note of the page's own in the log, at this point of the conversation.
  note(text) {
    this.receive(envelope("", "local_away", { text }), null);
  }

  receive(env, seq) {
    if (!this.log.add(env, seq)) return; // seen before: shown once
    this.view.apply(env);
    this.learn(env, seq);
    this.hooks.learnTitle(env);
    if (env.type === "control_result") this.settle(env);
    if (this.caughtUp && (env.type === "result" || env.type === "session_started" || env.type.startsWith("local_"))) this.release();
    this.hooks.changed();
  }

  // The agent session that prompts continue: the one a turn started, the one
  // the latest prompt (from any client) named, or the one opened.
  learn(env, seq) {
    let id = null;
    if (env.type === "session_started") id = env.payload?.acp_session_id;
    else if (env.type === "prompt") id = env.payload?.acp_session_id;
    else if (env.type === "control_result" && env.payload?.request === "open_session" && !env.error) id = env.payload.acp_session_id;
    if (typeof id === "string" && id !== "" && id !== this.log.sessionId && this.log.sessionNewerAt(seq)) {
      this.log.setSession(id, seq);
      if (this.caughtUp) this.hooks.sessionChanged?.(id);
    }
  }

  newSession() {
    this.log.setSession(null, this.feed?.lastSeq ?? null);
    this.hooks.sessionChanged?.("");
  }

  // Puts `env` on the bus and shows it; throws when the bus refused it.
  send(env) {
    this.hooks.bus.publish(this.bridge, this.id, env);
    this.receive(env, null);
  }

  answer(turnId, permissionId, choice) {
    this.send(envelope(turnId, "permission_response", { permission_id: permissionId, ...choice }));
  }

  // Sends the prompt `draft` ({ question, attachments, cwd }) now or holds it
  // (see the top of this file). Throws when the bus refused it.
  prompt(draft) {
    const payload = { question: draft.question, protocol };
    if (draft.attachments?.length) payload.attachments = draft.attachments;
    if (draft.cwd) payload.cwd = draft.cwd;
    const turnId = ulid();
    const busy = this.view.unfinished().length > 0 || this.log.held.length > 0;
    if (this.caughtUp && (!busy || (this.sessionId && this.log.held.length === 0))) {
      this.sendPrompt(turnId, payload);
      return;
    }
    this.log.setHeld([...this.log.held, { turnId, payload }]);
    if (this.caughtUp) this.view.hold(turnId, payload);
  }

  sendPrompt(turnId, payload) {
    const p = { ...payload };
    if (this.sessionId) {
      p.acp_session_id = this.sessionId;
      delete p.cwd; // a session keeps the directory it was made in
    }
    this.send(envelope(turnId, "prompt", p));
  }

  // Sends held prompts whose time has come: all of them once the session is
  // known, else the first one when no turn runs (it makes the session).
  async release() {
    if (this.releasing || !this.caughtUp || this.log.held.length === 0) return;
    if (!this.sessionId && this.view.unfinished().length > 0) return;
    this.releasing = true;
    try {
      const r = await this.hooks.check(this.bridge);
      while (this.log.held.length > 0 && !this.closed) {
        const [first, ...rest] = this.log.held;
        this.log.setHeld(rest);
        if (r.error) {
          this.receive(envelope(first.turnId, "local_refused", { text: `Not sent: the bridge ${this.bridge} is not answering (${r.error}).` }), null);
          continue;
        }
        try {
          this.sendPrompt(first.turnId, first.payload);
        } catch (err) {
          this.receive(envelope(first.turnId, "local_refused", { text: `Not sent: ${err.message}.` }), null);
        }
        if (!this.sessionId) break; // the next ones wait for the session this one makes
      }
    } finally {
      this.releasing = false;
    }
  }

  // Stops the running turn and withdraws its open questions.
  cancel() {
    const turn = this.view.running();
    if (!turn) return;
    this.stop(turn);
  }

  // Takes a queued prompt away: one held in the page is dropped, one that
  // waits at the bridge is cancelled there before it runs.
  remove(turn) {
    if (turn.held) {
      this.log.setHeld(this.log.held.filter((h) => h.turnId !== turn.turnId));
      this.view.removeTurn(turn.turnId);
      this.hooks.changed();
      return;
    }
    turn.removed = true;
    this.stop(turn);
  }

  stop(turn) {
    this.send(envelope(turn.turnId, "cancel"));
    for (const id of turn.pendingPermissions()) this.answer(turn.turnId, id, { cancelled: true });
    // A turn whose result went by while the page was away never ends here;
    // once the bridge has had time to answer the cancel, the page stops
    // waiting for it and says why. A page that reads the stream sees every result.
    if (this.resumable) return;
    setTimeout(async () => {
      if (this.closed || turn.ended) return;
      const r = await this.hooks.check(this.bridge);
      if (this.closed || turn.ended) return;
      const text = r.error
        ? `No result arrived after the cancel, and the bridge ${this.bridge} is not answering (${r.error}): the turn has no result to wait for.`
        : "No result arrived after the cancel: the turn most likely ended while this page was away.";
      this.receive(envelope(turn.turnId, "local_unseen_end", { text }), null);
    }, cancelGraceMs);
  }

  // Sends a control message and gives its control_result's payload, or
  // throws its error.
  control(type, payload) {
    const turnId = ulid();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(turnId);
        reject(new Error(`the bridge did not answer ${type} within ${controlWaitMs / 1000} s`));
      }, controlWaitMs);
      this.pending.set(turnId, { resolve, reject, timer });
      try {
        this.send(envelope(turnId, type, payload));
      } catch (err) {
        clearTimeout(timer);
        this.pending.delete(turnId);
        reject(err);
      }
    });
  }

  settle(env) {
    const p = this.pending.get(env.turn_id);
    if (!p) return;
    this.pending.delete(env.turn_id);
    clearTimeout(p.timer);
    if (env.error) p.reject(new Error(env.error));
    else p.resolve(env.payload ?? {});
  }
}
