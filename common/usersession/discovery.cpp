/*
 * Turns an issuer URL into checked provider endpoints. One GET fetches the document,
 * DecodeDocument turns its body into an OIDCConfig, and only then are the required endpoints and
 * the issuer's name checked. Each stage returns at its first failure, so no later stage sees a bad
 * result. Nothing is kept between calls: every call sends its own request.
 */
#include "common/usersession/discovery.hpp"
#include "common/base/json.hpp"

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/base/text.hpp"
#include "common/http/http.hpp"

namespace mirn::usersession {

using nlohmann::json;

namespace {

// Decodes the first JSON value of `body`; whatever follows it is not read.
base::Result<OIDCConfig> DecodeDocument(const std::string& body) {
  json doc;
  try {
    std::istringstream in(body);
    in >> doc;
  } catch (const json::parse_error& e) {
    // Not the parser's own text: it quotes the bytes it read last.
    return base::Fail("not valid JSON (at byte " + std::to_string(e.byte) + ")");
  } catch (const json::exception&) {
    return base::Fail("not valid JSON");
  }
  OIDCConfig cfg;
  // A JSON null gives an empty config rather than a decode error; the caller's endpoint check then
  // rejects it.
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return base::Fail("the document is not a JSON object");
  base::JSONReader r(doc);
  r.Text("issuer", cfg.Issuer);
  r.Text("authorization_endpoint", cfg.AuthorizationEndpoint);
  r.Text("token_endpoint", cfg.TokenEndpoint);
  r.Text("device_authorization_endpoint", cfg.DeviceAuthorizationEndpoint);
  if (r.err()) return base::Fail(*r.err());
  return cfg;
}

// Drops one slash at most: "x/" becomes "x", but "x///" becomes "x//". The result points into the
// caller's string, which must outlive it.
std::string_view WithoutTrailingSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<OIDCConfig> fetchOIDCConfig(const base::Context& ctx, const std::string& issuer,
                                         std::chrono::milliseconds limit) {
  std::string base_url = issuer;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  http::Request req;
  req.method = "GET";
  req.url = base_url + "/.well-known/openid-configuration";

  auto resp = http::Do(ctx, req, limit, kMaxDiscoveryAnswer);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "fetch oidc discovery"));
  if (resp->status != 200) return base::Fail("GET " + req.url + ": " + resp->StatusText());

  auto cfg = DecodeDocument(resp->body);
  if (!cfg) return base::Fail(base::Wrap(cfg.error(), "decode oidc discovery"));
  // This runs before the issuer check, so a document lacking both is reported for its endpoints.
  if (cfg->AuthorizationEndpoint.empty() || cfg->TokenEndpoint.empty()) {
    return base::Fail("oidc discovery at " + issuer + " missing authorization or token endpoint");
  }
  // Compares with the issuer as passed, not with base_url, so extra slashes that the URL tolerates
  // still fail here.
  if (WithoutTrailingSlash(cfg->Issuer) != WithoutTrailingSlash(issuer)) {
    return base::Fail("oidc discovery at " + issuer + " names another issuer " + base::Quote(cfg->Issuer) +
                      "; its endpoints are not used");
  }
  return cfg;
}

base::Result<OIDCConfig> FetchOIDCConfig(const base::Context& ctx, const std::string& issuer) {
  return fetchOIDCConfig(ctx, issuer, std::chrono::seconds(10));
}

}  // namespace mirn::usersession
