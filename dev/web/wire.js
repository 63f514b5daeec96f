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

// Whether a reply is JetStream's acknowledgement of a stored message
// ({"stream":..,"seq":..}) or its error answer, rather than a bridge's: a
// stream that captures a request's subject answers it too.
export function isJetStreamReply(text) {
  if (!text.startsWith("{")) return false;
  try {
    const v = JSON.parse(text);
    return v !== null && typeof v === "object" && (typeof v.stream === "string" || (typeof v.error === "object" && v.error !== null));
  } catch {
    return false;
  }
}
