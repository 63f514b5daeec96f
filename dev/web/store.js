// What the page keeps in the browser's storage: each conversation's log
// (ConversationLog) and the list of conversations' titles and badges
// (ConversationIndex). Writes are gathered and made at most once a second,
// and at once when the page is hidden or left, so a long streamed answer
// costs a handful of writes, not one per message.

const saveDelayMs = 1000;
const flushers = new Set();

// Makes every pending write now: the page is being hidden or left.
export function flushAll() {
  for (const f of flushers) f();
}
addEventListener("pagehide", flushAll);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") flushAll();
});

// A write of `save` that waits saveDelayMs, gathering the calls meanwhile.
function laterWriter(save) {
  let timer = null;
  const flush = () => {
    if (timer === null) return;
    clearTimeout(timer);
    timer = null;
    save();
  };
  flushers.add(flush);
  return {
    soon() {
      timer ??= setTimeout(flush, saveDelayMs);
    },
    flush,
    stop() {
      flush();
      flushers.delete(flush);
    },
  };
}

const isChunk = (env) => env.type === "update" && env.payload?.kind === "message_chunk";

// A conversation's messages as the page has shown them, so that a reload
// shows them again. Every message is taken once, by message_id; a message
// seen again (our own prompt coming back on the bus, or a copy) is ignored.
// Consecutive answer chunks of a turn are kept as one entry holding their
// text, so a 10,000-chunk answer is one entry. When the log grows past
// maxEntries, whole turns are dropped, oldest first: a turn is never kept
// without its prompt. Besides the bus's envelopes it keeps the page's own
// notes (type local_...), which never go on the bus.
//
// A conversation read from a stream keeps only its state in storage
// (`keepEntries` false): the stream holds the messages, and the page reads
// them again after a reload. Either way the log keeps the agent session that
// prompts continue and the prompts the page holds back (see the app).
export const maxEntries = 3000;
const maxRememberedIds = 2000;

export class ConversationLog {
  constructor(storage, user, conversation, { keepEntries = true } = {}) {
    this.storage = storage;
    this.key = `mirn-acp:${user}:${conversation}`;
    this.keepEntries = keepEntries;
    const saved = this.read();
    this.entries = keepEntries ? saved.entries : []; // [{ env, seq }]
    this.sessionId = saved.sessionId;
    // The stream sequence at which sessionId was set: a session read again
    // from the stream at or before it does not override a later choice.
    this.sessionSeq = saved.sessionSeq;
    this.lastSeq = keepEntries ? saved.lastSeq : null;
    this.held = saved.held; // [{ turnId, payload }]: prompts not sent yet
    this.ids = new Set(saved.ids);
    for (const e of this.entries) this.ids.add(e.env.message_id);
    this.writer = laterWriter(() => this.save());
  }

  read() {
    const empty = { entries: [], sessionId: null, sessionSeq: null, lastSeq: null, held: [], ids: [] };
    try {
      const v = JSON.parse(this.storage.getItem(this.key) ?? "null");
      if (v && Array.isArray(v.entries)) {
        return {
          entries: v.entries,
          sessionId: v.sessionId ?? null,
          sessionSeq: v.sessionSeq ?? null,
          lastSeq: v.lastSeq ?? null,
          held: Array.isArray(v.held) ? v.held : [],
          ids: Array.isArray(v.ids) ? v.ids : [],
        };
      }
    } catch {
      // unreadable: start afresh
    }
    return empty;
  }

  body() {
    // Merged chunks are one entry, so the ids of the newest messages are kept
    // besides: a copy of one of them after a reload is still known.
    const ids = [...this.ids].slice(-maxRememberedIds);
    return {
      entries: this.keepEntries ? this.entries : [],
      sessionId: this.sessionId,
      sessionSeq: this.sessionSeq,
      lastSeq: this.keepEntries ? this.lastSeq : null,
      held: this.held,
      ids: this.keepEntries ? ids : [],
    };
  }

  save() {
    for (;;) {
      try {
        this.storage.setItem(this.key, JSON.stringify(this.body()));
        return;
      } catch {
        // storage full: drop the oldest turn and try again
        if (!this.dropOldestTurn()) return;
      }
    }
  }

  close() {
    this.writer.stop();
  }

  // Drops every entry of the oldest turn; false when nothing can go. The
  // newest turn loses its oldest entries but its prompt only as a last resort.
  dropOldestTurn() {
    if (this.entries.length === 0) return false;
    const oldest = this.entries[0].env.turn_id;
    const newest = this.entries[this.entries.length - 1].env.turn_id;
    if (oldest !== newest) {
      this.entries = this.entries.filter((e) => e.env.turn_id !== oldest);
      return true;
    }
    const i = this.entries.findIndex((e) => e.env.type !== "prompt");
    this.entries.splice(i < 0 ? 0 : i, 1);
    return true;
  }

  // Records `env`; false when its message_id was seen before.
  add(env, seq = null) {
    if (this.ids.has(env.message_id)) return false;
    this.ids.add(env.message_id);
    if (seq !== null) this.lastSeq = seq;
    if (!this.keepEntries) return true;
    const last = this.entries[this.entries.length - 1];
    if (isChunk(env) && last && isChunk(last.env) && last.env.turn_id === env.turn_id) {
      last.env.payload.text += env.payload.text ?? "";
      last.seq = seq;
    } else {
      // A copy: a merged entry's text grows, and the caller keeps its own.
      this.entries.push({ env: isChunk(env) ? { ...env, payload: { ...env.payload } } : env, seq });
    }
    while (this.entries.length > maxEntries) this.dropOldestTurn();
    this.writer.soon();
    return true;
  }

  // Whether a session set at stream sequence `seq` (null: live, not from a
  // stream) may replace the one recorded.
  sessionNewerAt(seq) {
    return seq === null || this.sessionSeq === null || seq > this.sessionSeq;
  }

  setSession(id, seq = null) {
    this.sessionId = id;
    this.sessionSeq = seq;
    this.writer.soon();
  }

  setHeld(held) {
    this.held = held;
    this.writer.soon();
    this.writer.flush(); // a prompt must not be lost to a reload
  }
}

// Per conversation, what the list shows: its title (the agent's session
// title, else the first prompt), the time of its last message, whether a
// turn runs and how many permission questions wait for the user.
export class ConversationIndex {
  constructor(storage, user) {
    this.storage = storage;
    this.key = `mirn-acp:${user}:index`;
    this.items = {};
    try {
      const v = JSON.parse(storage.getItem(this.key) ?? "null");
      if (v && typeof v === "object") this.items = v;
    } catch {
      // unreadable: start afresh
    }
    this.writer = laterWriter(() => {
      try {
        this.storage.setItem(this.key, JSON.stringify(this.items));
      } catch {
        // storage full: the index is only a convenience
      }
    });
  }

  get(id) {
    return this.items[id] ?? null;
  }

  item(id) {
    this.items[id] ??= { title: "", titleFrom: "", activity: "", running: false, waiting: [] };
    return this.items[id];
  }

  // What the list shows of `it`, to tell whether a message changed it.
  static sig(it) {
    return `${it.title}|${it.titleFrom}|${it.running}|${it.waiting.length}`;
  }

  // Takes the title a message gives (the first prompt, or the agent's
  // session title); true when it changed.
  learn(id, env) {
    const it = this.item(id);
    const before = ConversationIndex.sig(it);
    const p = env.payload ?? {};
    if (env.type === "prompt" && !it.title && typeof p.question === "string") {
      it.title = p.question;
      it.titleFrom = "prompt";
    }
    if (env.type === "update" && p.kind === "session_info" && p.title) {
      it.title = p.title;
      it.titleFrom = "agent";
    }
    const changed = ConversationIndex.sig(it) !== before;
    if (changed) this.writer.soon();
    return changed;
  }

  // Whether a turn of `id` runs, as the open conversation's view knows it
  // (a turn whose end the page did not see ends there); true when it changed.
  setRunning(id, running) {
    const it = this.item(id);
    if (it.running === running) return false;
    it.running = running;
    if (!running) it.waiting = [];
    this.writer.soon();
    return true;
  }

  // Takes one live message of conversation `id`; true when what the list
  // shows changed.
  take(id, env) {
    const it = this.item(id);
    const before = ConversationIndex.sig(it);
    this.learn(id, env);
    const p = env.payload ?? {};
    it.activity = new Date().toISOString();
    switch (env.type) {
      case "prompt":
        it.running = true;
        break;
      case "update":
        if (p.kind === "message_chunk" || String(p.kind).startsWith("tool_")) it.running = true;
        break;
      case "permission_request":
        if (!it.waiting.includes(p.permission_id)) it.waiting.push(p.permission_id);
        break;
      case "permission_response":
        it.waiting = it.waiting.filter((x) => x !== p.permission_id);
        break;
      case "result":
        it.running = false;
        it.waiting = [];
        break;
    }
    this.writer.soon();
    return ConversationIndex.sig(it) !== before;
  }
}
