// The bus format the bridges speak: subjects and envelopes.

const crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The wire format's extension level the page asks for: with it a bridge
// that knows it sends thoughts, plans, tool details, session state and
// control results, and takes attachments. A bridge that does not ignores it.
export const protocol = 2;

// A ULID: 48-bit millisecond time and 80 random bits in Crockford base 32.
export function ulid() {
  let t = Date.now();
  let time = "";
  for (let i = 0; i < 10; i++) {
    time = crockford[t % 32] + time;
    t = Math.floor(t / 32);
  }
  const rnd = crypto.getRandomValues(new Uint8Array(16));
  let rand = "";
  for (let i = 0; i < 16; i++) rand += crockford[rnd[i] % 32];
  return time + rand;
}

export const subjects = {
  discover: (user) => `mirn.acp.${user}.discover`,
  ping: (user, bridge) => `mirn.acp.${user}.${bridge}.ping`,
  input: (user, bridge, conversation) => `mirn.acp.${user}.${bridge}.${conversation}.input`,
  result: (user, bridge, conversation) => `mirn.acp.${user}.${bridge}.${conversation}.result`,
  // Both subjects of a conversation: its input and its result.
  conversation: (user, bridge, conversation) => `mirn.acp.${user}.${bridge}.${conversation}.*`,
  // Every conversation of every bridge of the user, both subjects.
  everyConversation: (user) => `mirn.acp.${user}.*.*.*`,
};

// { bridge, conversation, family } of a conversation subject, or null.
export function parseConversationSubject(subject) {
  const t = subject.split(".");
  if (t.length !== 6 || t[0] !== "mirn" || t[1] !== "acp") return null;
  if (t[5] !== "input" && t[5] !== "result") return null;
  return { bridge: t[3], conversation: t[4], family: t[5] };
}

// The inbound control messages of the extension; each gets one control_result.
export const controlTypes = ["set_mode", "set_config_option", "list_sessions", "open_session", "close_session"];

// A new envelope from this page; `payload` may be undefined (cancel).
export function envelope(turnId, type, payload) {
  const env = { message_id: ulid(), turn_id: turnId, type };
  if (payload !== undefined) env.payload = payload;
  return env;
}

// The envelope in `text`, or null when it is not one.
export function parseEnvelope(text) {
  let env;
  try {
    env = JSON.parse(text);
  } catch {
    return null;
  }
  if (env === null || typeof env !== "object" || Array.isArray(env)) return null;
  if (typeof env.type !== "string" || typeof env.turn_id !== "string") return null;
  if (typeof env.message_id !== "string" || env.message_id === "") return null;
  if (env.payload === null || typeof env.payload !== "object") env.payload = {};
  return env;
}

// Whether `text` is JetStream's acknowledgement of a message it stored
// ({"stream":"S","seq":7}, or its refusal {"stream":"S","error":{…}}). A
// stream that captures a request's subject answers the request with it,
// which is no bridge's answer.
export function isJetStreamAck(text) {
  let j;
  try {
    j = JSON.parse(text);
  } catch {
    return false;
  }
  if (j === null || typeof j !== "object" || Array.isArray(j) || typeof j.stream !== "string") return false;
  const stored = Number.isInteger(j.seq) && j.seq >= 0;
  const refused = j.error !== null && typeof j.error === "object";
  if (!stored && !refused) return false;
  return Object.keys(j).every((k) => ["stream", "seq", "error", "duplicate", "domain"].includes(k));
}

// The first answer to an empty request on `subject` that is no JetStream
// acknowledgement, over `nc` (a nats.js or nats.ws connection, with its
// `createInbox` and `Empty`): { data } (the answer's bytes), or { error }:
// "503" when nobody subscribes, "TIMEOUT" after `timeoutMs`.
export function firstAnswer(nc, { createInbox, Empty }, subject, timeoutMs) {
  return new Promise((resolve) => {
    const inbox = createInbox();
    const decoder = new TextDecoder();
    let done = false;
    let sub = null;
    const finish = (r) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      sub?.unsubscribe();
      resolve(r);
    };
    const timer = setTimeout(() => finish({ error: "TIMEOUT" }), timeoutMs);
    sub = nc.subscribe(inbox, {
      callback: (err, msg) => {
        // The server's "no responders" status arrives on the inbox too.
        if (err?.code === "503" || msg?.headers?.code === 503) return finish({ error: "503" });
        if (err || !msg) return;
        if (isJetStreamAck(decoder.decode(msg.data))) return;
        finish({ data: msg.data });
      },
    });
    nc.publish(subject, Empty, { reply: inbox });
  });
}
