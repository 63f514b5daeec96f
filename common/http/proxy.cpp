/*
 * Chooses the proxy for a target URL from the environment's settings. FromEnvironment reads them;
 * ProxyFor picks one by the target's scheme, lets NoProxyMatches rule it out for the host, and
 * parses the rest into host, port and credentials. An empty optional means no proxy, while an
 * unusable setting is an error.
 */
#include "common/http/proxy.hpp"

#include <cstdlib>

#include "common/base/text.hpp"
#include "common/http/http.hpp"

namespace mirn::http {

namespace {

// The lower-case name wins even when set to an empty text, so an empty http_proxy hides
// HTTP_PROXY.
std::string Env(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  if (const char* v = std::getenv(upper); v != nullptr) return v;
  return "";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  return {Env("http_proxy", "HTTP_PROXY"), Env("https_proxy", "HTTPS_PROXY"), Env("no_proxy", "NO_PROXY")};
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host) {
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string_view entry = Trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry == "*") return true;
    if (entry.starts_with("[") && entry.ends_with("]")) entry = entry.substr(1, entry.size() - 2);
    while (entry.starts_with(".")) entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (base::EqualFold(host, entry)) return true;
    // Matches subdomains: for "a.example.com" and "example.com" the byte at 13 - 11 - 1 = 1 is the
    // dot. Without the dot test "badexample.com" would match too.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        base::EqualFold(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

base::Result<std::optional<Proxy>> ProxyFor(const ProxyEnv& env, const URL& target) {
  std::string_view setting = Trim(target.IsHTTPS() ? env.https : env.http);
  if (setting.empty() || NoProxyMatches(env.no_proxy, target.host)) return std::optional<Proxy>();

  std::string raw(setting);
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  size_t sep = raw.find("://");
  // Holds for https_proxy as well: that name speaks of the target's scheme, not the proxy's.
  if (!base::EqualFold(std::string_view(raw).substr(0, sep), "http")) {
    return base::Fail("unsupported proxy scheme " + base::Quote(raw.substr(0, sep)) + " in " +
                      (target.IsHTTPS() ? "https_proxy" : "http_proxy"));
  }
  auto u = ParseURL(raw, 1080);
  if (!u) return base::Fail(base::Wrap(u.error(), "invalid proxy setting"));
  Proxy p{u->host, u->port, ""};
  // Basic credentials are encoded from the plain text, so "user:p%40ss" is first decoded to
  // "user:p@ss".
  if (!u->userinfo.empty()) p.authorization = "Basic " + base::Base64(base::PercentDecode(u->userinfo));
  return std::optional<Proxy>(std::move(p));
}

}  // namespace mirn::http
