// What the page has shown of each conversation, kept in the browser's storage
// so that a reload shows it again. Every message is kept once, by message_id;
// a message seen again (our own prompt coming back on the bus, or a replay
// that overlaps what was shown) is ignored. The log also remembers the last
// message shown and, for feeds that have one, its stream sequence. Besides the
// bus's envelopes it keeps the page's own notes (type local_...), which never
// go on the bus.
//
// A conversation read from a stream keeps only its agent session in storage
// (`keepEntries` false): the stream holds the messages, and the page reads
// them again after a reload.

const maxEntries = 1000;

export class ConversationLog {
  constructor(storage, user, conversation, { keepEntries = true } = {}) {
    this.storage = storage;
    this.key = `mirn-acp:${user}:${conversation}`;
    this.keepEntries = keepEntries;
    const saved = this.read();
    this.entries = keepEntries ? saved.entries : []; // [{ env, seq }]
    this.sessionId = saved.sessionId;
    // The stream sequence at which sessionId was set: a session_started read
    // again from the stream at or before it does not override a later choice.
    this.sessionSeq = saved.sessionSeq;
    this.lastSeq = keepEntries ? saved.lastSeq : null;
    this.ids = new Set(this.entries.map((e) => e.env.message_id));
  }

  read() {
    try {
      const v = JSON.parse(this.storage.getItem(this.key) ?? "null");
      if (v && Array.isArray(v.entries)) {
        return { entries: v.entries, sessionId: v.sessionId ?? null, sessionSeq: v.sessionSeq ?? null, lastSeq: v.lastSeq ?? null };
      }
    } catch {
      // unreadable: start afresh
    }
    return { entries: [], sessionId: null, sessionSeq: null, lastSeq: null };
  }

  save() {
    const body = {
      entries: this.keepEntries ? this.entries : [],
      sessionId: this.sessionId,
      sessionSeq: this.sessionSeq,
      lastSeq: this.keepEntries ? this.lastSeq : null,
    };
    try {
      this.storage.setItem(this.key, JSON.stringify(body));
    } catch {
      // storage full: keep the newer half
      this.entries = this.entries.slice(Math.floor(this.entries.length / 2));
      this.storage.setItem(this.key, JSON.stringify({ ...body, entries: this.entries }));
    }
  }

  // The last message that came from the bus.
  get lastMessageId() {
    for (let i = this.entries.length - 1; i >= 0; i--) {
      if (!this.entries[i].env.type.startsWith("local_")) return this.entries[i].env.message_id;
    }
    return null;
  }

  // Records `env`; false when its message_id was seen before.
  add(env, seq = null) {
    if (this.ids.has(env.message_id)) return false;
    this.ids.add(env.message_id);
    if (this.keepEntries) this.entries.push({ env, seq });
    if (seq !== null) this.lastSeq = seq;
    if (this.entries.length > maxEntries) this.entries.splice(0, this.entries.length - maxEntries);
    if (this.keepEntries) this.save();
    return true;
  }

  // Whether a session_started read at stream sequence `seq` (null: live, not
  // from a stream) may set the session.
  sessionNewerAt(seq) {
    return seq === null || this.sessionSeq === null || seq > this.sessionSeq;
  }

  setSession(id, seq = null) {
    this.sessionId = id;
    this.sessionSeq = seq;
    this.save();
  }
}
