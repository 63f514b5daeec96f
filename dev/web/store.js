// What the page has shown of each conversation, kept in the browser's storage
// so that a reload shows it again. Every message is kept once, by message_id;
// a message seen again (our own prompt coming back on the bus, or a replay
// that overlaps what was shown) is ignored. The log also remembers the last
// message shown and, for feeds that have one, its stream sequence: the point
// a feed that keeps history would resume from. Besides the bus's envelopes it
// keeps the page's own notes (type local_...), which never go on the bus.

const maxEntries = 1000;

export class ConversationLog {
  constructor(storage, user, conversation) {
    this.storage = storage;
    this.key = `mirn-acp:${user}:${conversation}`;
    const saved = this.read();
    this.entries = saved.entries; // [{ env, seq }]
    this.sessionId = saved.sessionId;
    this.lastSeq = saved.lastSeq;
    this.ids = new Set(this.entries.map((e) => e.env.message_id));
  }

  read() {
    try {
      const v = JSON.parse(this.storage.getItem(this.key) ?? "null");
      if (v && Array.isArray(v.entries)) return { entries: v.entries, sessionId: v.sessionId ?? null, lastSeq: v.lastSeq ?? null };
    } catch {
      // unreadable: start afresh
    }
    return { entries: [], sessionId: null, lastSeq: null };
  }

  save() {
    const body = { entries: this.entries, sessionId: this.sessionId, lastSeq: this.lastSeq };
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
    this.entries.push({ env, seq });
    if (seq !== null) this.lastSeq = seq;
    if (this.entries.length > maxEntries) this.entries.splice(0, this.entries.length - maxEntries);
    this.save();
    return true;
  }

  setSession(id) {
    this.sessionId = id;
    this.save();
  }
}
