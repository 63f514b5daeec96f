// The checks over HTTP: the identity provider (and a token) and the backend.
#include <fmt/format.h>

#include "cmd/mirn-acp/doctor/checks.hpp"
#include "common/base/text.hpp"
#include "common/brainclient/transport.hpp"
#include "internal/brainapi/client.hpp"

namespace mirn::cmd::doctor {

namespace {

// Takes off however many slashes end the string, so "api//" becomes "api"; one made of slashes
// alone comes back empty.
std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string Minutes(const base::Timestamp& expiry) {
  if (expiry.IsZero()) return "no expiry given";
  // Works in whole seconds, and the minutes below round down: 119 s left reads "valid for 119 s",
  // 120 s reads "valid for 2 min", and so does 179 s.
  const long long s = (expiry.UnixNanos() - base::Timestamp::Now().UnixNanos()) / 1000000000;
  if (s < 120) return fmt::format("valid for {} s", s);
  return fmt::format("valid for {} min", s / 60);
}

}  // namespace

// Has to run before checkBackend, because it leaves the token source in st.tokens for that check
// to use. Where it returns early it sets no st.tokens, and the backend check then reports a skip
// instead of a second failure with the same cause.
void checkIdentity(State& st, Report& r) {
  if (!st.session || st.session->Issuer.empty()) {
    r.Skip("identity provider", "skipped: no usable session");
    r.Skip("token", "skipped: no usable session");
    return;
  }
  const auto& session = *st.session;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kCheckLimit);
  // The same discovery serve makes, fetched once; its error reads as
  // serve's would. A document that names another issuer is refused there.
  auto oidc = usersession::fetchOIDCConfig(ctx, session.Issuer, kCheckLimit);
  if (!oidc) {
    // The cause is recognised by its wording, so this text has to stay in step with the message
    // fetchOIDCConfig builds. If the two drift apart, a wrong issuer gets the hint about proxy and
    // network instead of the one about logging in again.
    const bool other_issuer = oidc.error().message().find(" names another issuer ") != std::string::npos;
    r.Fail("identity provider", "oidc discovery: " + oidc.error().message(),
           other_issuer ? "run `mirn login` again against the right identity provider"
                        : "check that " + session.Issuer + " is reachable from here (proxy settings, network)",
           "identity-provider");
    r.Skip("token", "skipped: the identity provider did not answer");
    return;
  }
  st.oidc = *oidc;
  r.Pass("identity provider",
         fmt::format("{} answers discovery, token endpoint {}", session.Issuer, oidc->TokenEndpoint));

  // A token exactly as serve gets one: refreshed when due, and the session
  // file written back after a refresh.
  auto record = std::make_shared<usersession::Config>(session);
  usersession::Endpoint ep;
  ep.AuthURL = oidc->AuthorizationEndpoint;
  ep.TokenURL = oidc->TokenEndpoint;
  auto tokens = usersession::NewFileTokenSource(ctx, st.sessionPath, record, ep);
  auto tok = tokens->GetToken();
  if (!tok) {
    const bool expired = base::Is(tok.error(), usersession::ErrSessionExpired);
    r.Fail("token", tok.error().message(),
           expired ? "the refresh token is no longer accepted: run `mirn login`"
                   : "check the identity provider's token endpoint " + oidc->TokenEndpoint,
           "tokens");
    return;
  }
  st.tokens = tokens;
  // `record` is a separate copy of the session, so `session` still holds the access token as it
  // was loaded. A different token here therefore means that GetToken obtained a new one.
  const bool refreshed = tok->AccessToken != session.AccessToken;
  r.Pass("token", Minutes(tok->Expiry) + (refreshed ? " (refreshed; session file updated)" : ""));
}

void checkBackend(State& st, Report& r) {
  if (!st.session || !st.cfg) {
    r.Skip("backend", "skipped: no usable session or configuration");
    return;
  }
  if (!st.tokens) {
    r.Skip("backend", "skipped: no token");
    return;
  }
  brainapi::Client api;
  api.BaseURL = TrimSlash(st.session->BrainURL);
  api.Tokens = st.tokens;
  api.HTTP = std::chrono::duration_cast<std::chrono::milliseconds>(kCheckLimit);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kCheckLimit);
  // One listing tests both the address and the token, since the request goes out with the token
  // source that checkIdentity stored. Its answer also supplies the counts for the report line.
  auto list = api.ListConversations(ctx);
  if (!list) {
    std::string hint = "check brain_url in the session file and that the backend is reachable";
    // A refused token means the backend did answer, so the advice about brain_url and reachability
    // would mislead and is replaced.
    if (base::Is(list.error(), brainclient::ErrUnauthorized)) hint = "the backend refused the token: run `mirn login`";
    r.Fail("backend", fmt::format("{}: {}", api.BaseURL, list.error().message()), hint, "backend");
    return;
  }
  size_t mine = 0;
  for (const auto& c : list->Conversations) {
    // A conversation without a bridge counts towards the total but not towards `mine`. With
    // bridges "a", none and "a", and BridgeID "a", the line says 2 conversations, 3 in all.
    if (c.ACPBridge && *c.ACPBridge == st.cfg->BridgeID) ++mine;
  }
  r.Pass("backend", fmt::format("{} answers; {} conversation{} of bridge {} ({} in all)", api.BaseURL, mine,
                                mine == 1 ? "" : "s", base::Quote(st.cfg->BridgeID), list->Conversations.size()));
}

}  // namespace mirn::cmd::doctor
