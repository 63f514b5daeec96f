// The page's sign-in at the local platform: the session that /session hands
// out (a token pair, the bus address), its refresh before the access token
// expires, and the backend's conversation API on the same origin.

const tokenKey = "mirn-acp:web-token";

// The web token from the address (#token=...), kept for this tab only.
function webToken() {
  const m = /(?:^|[#&])token=([^&]+)/.exec(location.hash);
  if (m) {
    sessionStorage.setItem(tokenKey, decodeURIComponent(m[1]));
    history.replaceState(null, "", location.pathname);
  }
  return sessionStorage.getItem(tokenKey);
}

export function rememberWebToken(token) {
  sessionStorage.setItem(tokenKey, token);
}

// The session, or null when the page needs the web token first.
export async function fetchSession() {
  const token = webToken();
  const res = await fetch("/session", { headers: token ? { Authorization: `Bearer ${token}` } : {} });
  if (res.status === 401) return null;
  if (!res.ok) throw new Error(`the platform refused a session: HTTP ${res.status}`);
  return res.json();
}

// Refreshes the session's tokens before they expire, for as long as the page
// runs; `onFailure(message)` when a refresh is refused.
export function keepFresh(session, onFailure) {
  const ttl = session.expires_in ?? 3600;
  const inMs = Math.max(1, ttl - Math.min(30, ttl / 5)) * 1000;
  setTimeout(async () => {
    try {
      const res = await fetch(session.token_endpoint, {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: new URLSearchParams({ grant_type: "refresh_token", refresh_token: session.refresh_token, client_id: session.client_id }),
      });
      const body = await res.json();
      if (!res.ok || !body.access_token) throw new Error(body.error_description ?? `HTTP ${res.status}`);
      session.access_token = body.access_token;
      session.refresh_token = body.refresh_token ?? session.refresh_token;
      session.expires_in = body.expires_in ?? session.expires_in;
    } catch (err) {
      onFailure(`token refresh failed: ${err.message}; reload the page`);
      return;
    }
    keepFresh(session, onFailure);
  }, inMs);
}

// A call of the backend's conversation API with the session's bearer token.
export async function conversationsAPI(session, method, body) {
  const headers = { Authorization: `Bearer ${session.access_token}`, Accept: "application/json" };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch("/api/conversations", { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (!res.ok) throw new Error(`backend answered HTTP ${res.status}: ${text}`);
  return JSON.parse(text);
}

// Records at the backend the agent session that conversation `id` continues
// ("" for none yet), for the other clients of the conversation.
export async function recordSession(session, id, acpSessionId) {
  const res = await fetch(`/api/conversations/${encodeURIComponent(id)}`, {
    method: "PATCH",
    headers: { Authorization: `Bearer ${session.access_token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ acp_session_id: acpSessionId }),
  });
  if (!res.ok) throw new Error(`backend answered HTTP ${res.status}`);
}
