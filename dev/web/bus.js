// The page's side of the bus: discovery, ping, publishing to a conversation,
// watching every conversation of the user, and the feed of one conversation's
// messages.

import { connect, createInbox, Empty, StringCodec } from "/vendor/nats.js";
import { firstAnswer, isJetStreamAck, parseConversationSubject, parseEnvelope, protocol, subjects } from "/app/wire.js";

const sc = StringCodec();

// A subscription's callback that cannot throw into the bus client: an
// exception there would end the client's reading of the connection, so one
// message the page cannot show would cost every message after it. What
// throws is reported on the console, and the next message is handled.
function guarded(where, fn) {
  return (err, msg) => {
    try {
      fn(err, msg);
    } catch (e) {
      console.error(`${where}: a message of ${msg?.subject ?? "?"} could not be shown: ${e?.stack ?? e}`);
    }
  };
}

export class Bus {
  constructor(nc, user) {
    this.nc = nc;
    this.user = user;
  }

  static async open({ url, token, user, onStatus }) {
    const opts = { servers: url, name: "mirn-acp-web", maxReconnectAttempts: -1, reconnectTimeWait: 1000 };
    if (token) opts.token = token;
    const nc = await connect(opts);
    (async () => {
      for await (const s of nc.status()) onStatus?.(s.type);
    })();
    nc.closed().then(() => onStatus?.("closed"));
    return new Bus(nc, user);
  }

  // The largest message the bus takes, in bytes.
  get maxPayload() {
    return this.nc.info?.max_payload ?? 1024 * 1024;
  }

  // Asks every bridge of the user to say who it is. Each answer goes to
  // `onBridge(info)` as it arrives; the promise gives them all once `windowMs`
  // has passed. A bridge that knows the extended answer adds its agent and
  // its capabilities.
  async discover({ windowMs = 1500, onBridge } = {}) {
    const inbox = createInbox();
    const found = [];
    const sub = this.nc.subscribe(inbox, {
      callback: guarded("discovery", (err, msg) => {
        if (err || msg.data.length === 0) return;
        const text = sc.decode(msg.data);
        if (isJetStreamAck(text)) return; // a stream that captures the subject stored the request
        try {
          const info = JSON.parse(text);
          if (info && typeof info.bridge_id === "string" && info.bridge_id !== "") {
            found.push(info);
            onBridge?.(info);
          }
        } catch {
          // not a bridge's answer
        }
      }),
    });
    this.nc.publish(subjects.discover(this.user), sc.encode(JSON.stringify({ protocol })), { reply: inbox });
    await new Promise((r) => setTimeout(r, windowMs));
    sub.unsubscribe();
    return found;
  }

  // { profile, ms } or { error }. Not nc.request: its first answer may be
  // the acknowledgement of a stream that captures the ping subject.
  async ping(bridge, timeoutMs = 2000) {
    const t0 = performance.now();
    const r = await firstAnswer(this.nc, { createInbox, Empty }, subjects.ping(this.user, bridge), timeoutMs);
    if (r.data) return { profile: sc.decode(r.data), ms: Math.round(performance.now() - t0) };
    if (r.error === "503") return { error: "no bridge subscribed" };
    return { error: `no answer within ${timeoutMs} ms` };
  }

  // Sends `env` to the bridge; throws when it is larger than the bus takes.
  publish(bridge, conversation, env) {
    const data = sc.encode(JSON.stringify(env));
    if (data.length > this.maxPayload) {
      throw new Error(`the message is ${data.length} bytes, more than the bus's maximum of ${this.maxPayload} bytes`);
    }
    this.nc.publish(subjects.input(this.user, bridge, conversation), data);
  }

  // Every message of every conversation of the user, live, to
  // `onMessage({ bridge, conversation, family }, env)`: what the
  // conversation list's titles and badges come from.
  watch(onMessage) {
    const sub = this.nc.subscribe(subjects.everyConversation(this.user), {
      callback: guarded("conversation list", (err, msg) => {
        if (err) return;
        const where = parseConversationSubject(msg.subject);
        if (!where) return;
        const env = parseEnvelope(sc.decode(msg.data));
        if (env) onMessage(where, env);
      }),
    });
    return { close: () => sub.unsubscribe() };
  }

  // The name of the JetStream stream that keeps the conversation's messages,
  // or null when the bus keeps no history for it (no JetStream, or no stream
  // captures its subjects).
  async historyStream(bridge, conversation) {
    try {
      const jsm = await this.nc.jetstreamManager({ timeout: 3000 });
      return await jsm.streams.find(subjects.result(this.user, bridge, conversation));
    } catch {
      return null;
    }
  }
}

// A conversation's messages in core mode: the bridge's output and what every
// client sends it, from the moment of subscribing on. Core NATS keeps nothing
// for a subscriber that was away, so this feed cannot resume (`resumable` is
// false) and the page says so.
export class CoreFeed {
  constructor(bus) {
    this.bus = bus;
    this.resumable = false;
  }

  // onEnvelope(env, seq) for every message; seq is null in core mode.
  // onCaughtUp() once the feed listens (nothing older can come).
  async open({ bridge, conversation, onEnvelope, onBad, onCaughtUp }) {
    const { nc, user } = this.bus;
    const subs = [subjects.result(user, bridge, conversation), subjects.input(user, bridge, conversation)].map((subject) =>
      nc.subscribe(subject, {
        callback: guarded("conversation", (err, msg) => {
          if (err) return;
          const env = parseEnvelope(sc.decode(msg.data));
          if (env) onEnvelope(env, null);
          else onBad?.(subject);
        }),
      }),
    );
    await nc.flush();
    onCaughtUp?.();
    return {
      close() {
        for (const s of subs) s.unsubscribe();
      },
    };
  }
}

const retryMs = 1000;

// A conversation's messages read from the JetStream stream that keeps them
// (durable delivery): the bridge's output and what every client sent it, in
// stream order, from the message after stream sequence `after` (from the
// conversation's first message when `after` is null). An ordered consumer
// filtered to the conversation reads them. When the connection comes back,
// the page becomes visible again or the consumer fails, resume() reads on
// from the last sequence delivered, so a dropped connection or a sleeping
// phone misses nothing; a sequence is never delivered twice.
export class StreamFeed {
  constructor(bus, stream) {
    this.bus = bus;
    this.stream = stream;
    this.resumable = true;
  }

  // The stream sequence of the conversation's newest message, 0 when none.
  async newestSeq(bridge, conversation) {
    const { nc, user } = this.bus;
    const jsm = await nc.jetstreamManager({ timeout: 3000 });
    const last = async (subject) => {
      try {
        return (await jsm.streams.getMessage(this.stream, { last_by_subj: subject })).seq;
      } catch {
        return 0; // none on that subject
      }
    };
    const seqs = await Promise.all([last(subjects.input(user, bridge, conversation)), last(subjects.result(user, bridge, conversation))]);
    return Math.max(...seqs);
  }

  // onEnvelope(env, seq) for every message; onError(err) when reading failed
  // (it is retried after a second); onCaughtUp() once every message that was
  // in the stream at the start has been delivered.
  async open({ bridge, conversation, after, onEnvelope, onBad, onError, onCaughtUp }) {
    const { nc, user } = this.bus;
    const js = nc.jetstream();
    const filter = subjects.conversation(user, bridge, conversation);
    const stream = this.stream;
    let last = after ?? 0;
    let iter = null;
    let closed = false;
    let restart = false;
    let wake = null;
    let target = await this.newestSeq(bridge, conversation).catch(() => 0);
    const caughtUp = () => {
      if (target === null) return;
      target = null;
      onCaughtUp?.();
    };

    const consume = async () => {
      const consumer = await js.consumers.get(stream, { filterSubjects: filter, opt_start_seq: last + 1 });
      return consumer.consume();
    };
    const deliver = (m) => {
      if (m.seq <= last) return;
      last = m.seq;
      const env = parseEnvelope(sc.decode(m.data));
      try {
        if (env) onEnvelope(env, m.seq);
        else onBad?.(m.subject);
      } catch (e) {
        // as guarded() does: the next message is read all the same
        console.error(`conversation: message ${m.seq} of ${m.subject} could not be shown: ${e?.stack ?? e}`);
      }
      if (target !== null && (m.seq >= target || m.info.pending === 0)) caughtUp();
    };
    const pause = () =>
      new Promise((resolve) => {
        const t = setTimeout(resolve, retryMs);
        wake = () => {
          clearTimeout(t);
          resolve();
        };
      });
    const run = async (first) => {
      for (let it = first; !closed; ) {
        try {
          iter = it ?? (await consume());
          it = null;
          if (closed) break;
          for await (const m of iter) deliver(m);
        } catch (err) {
          if (!closed) onError?.(err);
        }
        iter?.stop();
        iter = null;
        if (closed) break;
        if (restart) restart = false;
        else await pause();
      }
    };

    run(await consume());
    if (target <= last) caughtUp();
    return {
      // Reads on from the last sequence delivered, with a new consumer.
      resume() {
        if (closed) return;
        restart = true;
        wake?.();
        iter?.stop();
      },
      close() {
        closed = true;
        wake?.();
        iter?.stop();
      },
      get lastSeq() {
        return last;
      },
    };
  }
}
