// The bus format the bridges speak: subjects and envelopes.

const crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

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
};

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
