// The page's side of the bus: discovery, ping, publishing to a conversation
// and the feed of a conversation's messages.

import { connect, createInbox, Empty, StringCodec } from "/vendor/nats.js";
import { parseEnvelope, subjects } from "/app/wire.js";

const sc = StringCodec();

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

  // Every bridge that answers within `waitMs`.
  async discover(waitMs = 600) {
    const inbox = createInbox();
    const found = [];
    const sub = this.nc.subscribe(inbox, {
      callback: (err, msg) => {
        if (err || msg.data.length === 0) return;
        try {
          const info = JSON.parse(sc.decode(msg.data));
          if (info && typeof info.bridge_id === "string") found.push(info);
        } catch {
          // not a bridge's answer
        }
      },
    });
    this.nc.publish(subjects.discover(this.user), Empty, { reply: inbox });
    await new Promise((r) => setTimeout(r, waitMs));
    sub.unsubscribe();
    return found;
  }

  // { profile, ms } or { error }.
  async ping(bridge, timeoutMs = 2000) {
    const t0 = performance.now();
    try {
      const msg = await this.nc.request(subjects.ping(this.user, bridge), Empty, { timeout: timeoutMs });
      return { profile: sc.decode(msg.data), ms: Math.round(performance.now() - t0) };
    } catch (err) {
      if (err.code === "503") return { error: "no bridge subscribed" };
      if (err.code === "TIMEOUT") return { error: `no answer within ${timeoutMs} ms` };
      return { error: err.message };
    }
  }

  publish(bridge, conversation, env) {
    this.nc.publish(subjects.input(this.user, bridge, conversation), sc.encode(JSON.stringify(env)));
  }
}

// A conversation's messages in core mode: the bridge's output and what every
// client sends it, from the moment of subscribing on. Core NATS keeps nothing
// for a subscriber that was away, so this feed cannot resume (`resumable` is
// false) and the page says so. A feed over a stream that keeps history would
// take the log's last sequence as `after`, replay from there, and set
// `resumable`; the log drops whatever it replays twice.
export class CoreFeed {
  constructor(bus) {
    this.bus = bus;
    this.resumable = false;
  }

  // onEnvelope(env, seq) for every message; seq is null in core mode.
  async open({ bridge, conversation, after: _after, onEnvelope, onBad }) {
    const { nc, user } = this.bus;
    const subs = [subjects.result(user, bridge, conversation), subjects.input(user, bridge, conversation)].map((subject) =>
      nc.subscribe(subject, {
        callback: (err, msg) => {
          if (err) return;
          const env = parseEnvelope(sc.decode(msg.data));
          if (env) onEnvelope(env, null);
          else onBad?.(subject);
        },
      }),
    );
    await nc.flush();
    return {
      close() {
        for (const s of subs) s.unsubscribe();
      },
    };
  }
}
