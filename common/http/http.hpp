// One small HTTP/1.1 client for the few HTTP exchanges of this program
// (OIDC discovery, the token refresh, the backend calls): one request in,
// one whole answer out, bounded by an overall time limit and a context.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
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

  // Sets `name` to `value`, replacing every earlier value (case-insensitive).
  void SetHeader(std::string_view name, std::string value);
  // The first value of `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 0;
  std::string reason;  // reason phrase as the server sent it, else the standard one
  Headers headers;     // of the last response when redirects were followed
  std::string body;

  // The first value of `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  // "404 Not Found".
  std::string StatusText() const;
};

inline constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

// Sends `req` and reads the whole answer. Redirects are followed up to 10.
// The exchange ends with an error when `overall_limit` passes (connection,
// redirects and body together) or when `ctx` ends; the latter error wraps
// the context's error. A body longer than `max_body` is cut to that length.
// Errors read like: Get "http://host/path": <reason>.
// One connection per exchange ("Connection: close"); https verifies the
// server's certificate against the system's trust store; http_proxy,
// https_proxy and no_proxy of the environment are honoured; credentials in
// the URL are refused. Authorization and Cookie headers are not sent on
// to a redirect target of another scheme, host or port.
base::Result<Response> Do(const base::Context& ctx, const Request& req, std::chrono::milliseconds overall_limit,
                          size_t max_body = kUnlimited);

// The standard reason phrase of `status` ("Not Found"), or "".
std::string_view StandardReason(int status);

// Form/query escaping: unreserved bytes kept, space as "+", others %XX.
std::string QueryEscape(std::string_view s);
// Decodes an application/x-www-form-urlencoded text; false when malformed.
bool ParseQuery(std::string_view text, std::vector<std::pair<std::string, std::string>>& out);

}  // namespace mirn::http
