// One small layer over libcurl for the few HTTP exchanges of this program
// (OIDC discovery, the token refresh, the backend calls): one request in,
// one whole answer out, bounded in time, in size and by a context.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/context.hpp"
#include "common/base/error.hpp"

namespace mirn::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty or when the method is not GET/HEAD
  // When false, a redirect answer (3xx) is handed back as it is, and the
  // request goes nowhere else.
  bool follow_redirects = true;
  // Values that must never appear in an error text about this exchange (the
  // tokens it carries): Do masks them in its errors and in the answer's
  // reason phrase, and callers that word an error answer mask them in the
  // excerpt of its body (base::MaskSecrets).
  std::vector<std::string> secrets{};

  // Sets `name` to `value`, replacing every earlier value (case-insensitive).
  void SetHeader(std::string_view name, std::string value);
  // The first value of `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 0;
  // The reason phrase as the server sent it (at most kMaxReason bytes, the
  // request's secrets masked), else the standard one.
  std::string reason;
  Headers headers;  // of the last response when redirects were followed
  std::string body;

  // The first value of `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  // "404 Not Found".
  std::string StatusText() const;
};

inline constexpr size_t kMiB = size_t(1) << 20;

// The most of a server's reason phrase kept in a Response.
inline constexpr size_t kMaxReason = 100;

// Sends `req` and reads the whole answer.
// - Only http and https are spoken. Redirects are followed up to 10, never
//   from https to plain http nor to another scheme.
// - The exchange ends with an error when `overall_limit` passes (connection,
//   redirects and body together), when `ctx` ends (the error wraps the
//   context's error), or when the body grows beyond `max_body` bytes.
// - Server certificates are checked against the system's trust store (its
//   bundle file and its hashed directory). SSL_CERT_FILE takes the place of
//   the file and SSL_CERT_DIR of the directory, so each adds to what the
//   other half of the system's store trusts. Proxies come from the
//   environment as libcurl reads it (http_proxy, https_proxy, no_proxy, ...).
// - One process-wide set of libcurl handles keeps connections, the DNS
//   cache, TLS sessions and the loaded CA store between calls.
// Errors read like: Get "http://host/path": <reason>.
base::Result<Response> Do(const base::Context& ctx, const Request& req, std::chrono::milliseconds overall_limit,
                          size_t max_body);

// The standard reason phrase of `status` ("Not Found"), or "".
std::string_view StandardReason(int status);

// Form/query escaping: unreserved bytes kept, space as "+", others %XX.
std::string QueryEscape(std::string_view s);
// Decodes an application/x-www-form-urlencoded text; false when malformed.
bool ParseQuery(std::string_view text, std::vector<std::pair<std::string, std::string>>& out);

}  // namespace mirn::http
