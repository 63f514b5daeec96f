/*
 * Carries a backend call from its encoder to its decoder: the request is built, authorized, sent,
 * and its answer checked for status before anything is decoded. The first step that fails ends the
 * call, and most steps put their own prefix on the error. Secrets travel on the request itself,
 * because an error answer is quoted in the message and must be masked first.
 */
#include "common/brainclient/transport.hpp"

#include "common/base/text.hpp"

namespace mirn::brainclient {

const base::Error ErrUnauthorized = base::Error::Sentinel("mirn-brain: unauthorized");

std::shared_ptr<Authorizer> TokenSource(std::shared_ptr<usersession::TokenSource> ts) {
  return std::make_shared<AuthorizerFunc>([ts = std::move(ts)](http::Request& req) -> base::Status {
    auto tok = ts->GetToken();
    if (!tok) return base::Fail(base::Wrap(tok.error(), "acquire bearer token"));
    req.SetHeader("Authorization", "Bearer " + tok->AccessToken);
    // Both tokens are recorded here so that DoRequest can have them masked if an error answer
    // repeats them.
    req.secrets = {tok->AccessToken, tok->RefreshToken};
    return {};
  });
}

base::Status Transport::Do(const base::Context& ctx, const std::string& method, const std::string& path,
                           const BodyEncoder& body, const OutDecoder& out) const {
  auto req = newRequest(method, path, body);
  if (!req) return base::Fail(req.error());
  return DoRequest(ctx, std::move(*req), out);
}

base::Result<http::Request> Transport::newRequest(const std::string& method, const std::string& path,
                                                  const BodyEncoder& body) const {
  http::Request req;
  req.method = method;
  req.url = BaseURL + path;
  if (body) {
    auto encoded = body();
    if (!encoded) return base::Fail(base::Wrap(encoded.error(), "marshal body"));
    req.body = std::move(*encoded);
  }
  req.SetHeader("Accept", "application/json");
  // The presence of an encoder decides this, not the length of what it produced.
  if (body) req.SetHeader("Content-Type", "application/json");
  return req;
}

base::Status Transport::DoRequest(const base::Context& ctx, http::Request req, const OutDecoder& out) const {
  auto resp = send(ctx, req);
  if (!resp) return base::Fail(resp.error());
  // The credential of the Authorization header is a secret whoever set it.
  std::vector<std::string> secrets = req.secrets;
  const std::string auth = req.Header("Authorization");
  // Keeps what follows the scheme: "Bearer tok-1" adds "tok-1".
  if (size_t sp = auth.find(' '); sp != std::string::npos) secrets.push_back(auth.substr(sp + 1));
  auto body = readBody(*resp, secrets);
  if (!body) return base::Fail(body.error());
  // The decoder runs even on an empty body, such as that of a 204; a caller expecting none passes
  // an empty `out`.
  if (out) {
    if (auto decoded = out(*body); !decoded) return base::Fail(base::Wrap(decoded.error(), "decode"));
  }
  return {};
}

// `req` is changed in place: DoRequest reads the authorizer's header and secrets from it
// afterwards.
base::Result<http::Response> Transport::send(const base::Context& ctx, http::Request& req) const {
  if (Auth) {
    if (auto ok = Auth->Authorize(req); !ok) return base::Fail(ok.error());
  }
  auto resp = http::Do(ctx, req, httpClient(), kMaxAnswer);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "http"));
  return resp;
}

std::chrono::milliseconds Transport::httpClient() const { return HTTP.value_or(kFallbackLimit); }

base::Result<std::string> readBody(http::Response& resp, std::span<const std::string> secrets) {
  // The body is moved out, so `resp` should not be read for it again.
  if (resp.status >= 200 && resp.status <= 299) return std::move(resp.body);
  const std::string excerpt = base::MaskSecrets(resp.body, secrets);
  if (resp.status == 401) {
    // ErrUnauthorized stays the cause, so base::Is finds it although the message also holds the
    // excerpt.
    return base::Fail(base::Error::WithCause(ErrUnauthorized.message() + ": " + excerpt, ErrUnauthorized));
  }
  HTTPError err{resp.status, excerpt};
  return base::Fail(
      base::Error::Record("mirn-brain returned HTTP " + std::to_string(err.Status) + ": " + err.Body, err));
}

}  // namespace mirn::brainclient
