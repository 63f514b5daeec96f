// Proxy choice from the usual environment variables: http_proxy for http
// URLs (requests in absolute form), https_proxy for https URLs (a CONNECT
// tunnel), no_proxy for the hosts reached directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.hpp"
#include "common/http/url.hpp"

namespace mirn::http {

// The proxy settings of the environment; the lower-case name wins over the
// upper-case one.
struct ProxyEnv {
  std::string http;      // http_proxy, HTTP_PROXY
  std::string https;     // https_proxy, HTTPS_PROXY
  std::string no_proxy;  // no_proxy, NO_PROXY

  static ProxyEnv FromEnvironment();
};

struct Proxy {
  std::string host;
  uint16_t port = 0;
  std::string authorization;  // "Basic ..." when the proxy URL carries credentials, else ""
};

// The proxy through which `target` is reached, nullopt for a direct
// connection. A proxy setting is "[http://][user:password@]host[:port]"
// (port 1080 when absent); other schemes are refused with an error.
base::Result<std::optional<Proxy>> ProxyFor(const ProxyEnv& env, const URL& target);

// Whether `host` is exempt through `no_proxy`: a comma-separated list of
// host names or domain suffixes (a leading "." is optional), or "*".
bool NoProxyMatches(std::string_view no_proxy, std::string_view host);

}  // namespace mirn::http
