#include "common/http/http.hpp"

#include <cctype>
#include <memory>
#include <optional>

#include "common/base/text.hpp"
#include "common/http/proxy.hpp"
#include "common/http/url.hpp"
#include "common/http/wire.hpp"
#include "common/net/stream.hpp"

#ifndef MIRN_BUILD_VERSION
#define MIRN_BUILD_VERSION "dev"
#endif

namespace mirn::http {

namespace {

using base::EqualFold;

constexpr int kMaxRedirects = 10;
constexpr std::string_view kUserAgent = "mirn-acp/" MIRN_BUILD_VERSION;

std::string FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

void RemoveHeader(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
}

// "Get", "Post": how the method is named in error texts.
std::string MethodWord(std::string_view method) {
  std::string m(method.empty() ? "GET" : method);
  for (size_t i = 1; i < m.size(); ++i) m[i] = char(std::tolower(static_cast<unsigned char>(m[i])));
  return m;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request of one hop: what is sent to one URL.
struct Hop {
  std::string method;
  URL url;
  Headers headers;  // as the caller asked, adjusted by redirects
  std::string body;
};

// The header lines sent with `hop`, ours around the caller's.
Headers WireHeaders(const Hop& hop, const std::string& proxy_authorization) {
  Headers out;
  out.emplace_back("Host", HasHeader(hop.headers, "Host") ? FindHeader(hop.headers, "Host") : hop.url.Authority());
  if (!HasHeader(hop.headers, "User-Agent")) out.emplace_back("User-Agent", std::string(kUserAgent));
  for (const auto& [k, v] : hop.headers) {
    if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
        EqualFold(k, "Connection")) {
      continue;
    }
    out.emplace_back(k, v);
  }
  if (!proxy_authorization.empty()) out.emplace_back("Proxy-Authorization", proxy_authorization);
  if (!hop.body.empty() || (hop.method != "GET" && hop.method != "HEAD")) {
    out.emplace_back("Content-Length", std::to_string(hop.body.size()));
  }
  out.emplace_back("Connection", "close");
  return out;
}

// Asks the proxy on `stream` for a tunnel to `target`.
base::Status OpenTunnel(const base::Context& ctx, net::Stream& stream, const URL& target, const Proxy& proxy) {
  Headers headers{{"Host", target.HostPort()}, {"User-Agent", std::string(kUserAgent)}};
  if (!proxy.authorization.empty()) headers.emplace_back("Proxy-Authorization", proxy.authorization);
  if (auto st = stream.Write(ctx, FormatRequestHead("CONNECT", target.HostPort(), headers)); !st) return st;
  Reader r(stream, ctx);
  size_t budget = kMaxHeaderBytes;
  auto head = ReadResponseHead(r, &budget);
  if (!head) return base::Fail(base::Wrap(head.error(), "proxy CONNECT"));
  if (head->status / 100 != 2) {
    std::string reason = head->reason.empty() ? std::string(StandardReason(head->status)) : head->reason;
    return base::Fail("proxy CONNECT answered " + std::to_string(head->status) + " " + reason);
  }
  if (r.Buffered() != 0) return base::Fail("proxy CONNECT: data before the TLS handshake");
  return {};
}

// A connection ready for one request to a URL.
struct Connection {
  std::unique_ptr<net::Stream> stream;
  std::string target;               // origin form, or absolute form for a proxy
  std::string proxy_authorization;  // sent with a request in absolute form
};

// Connects to `url`, through the proxy that the environment names for it:
// plain requests go to the proxy in absolute form, https goes through a
// CONNECT tunnel, then TLS.
base::Result<Connection> Connect(const base::Context& ctx, const URL& url) {
  auto proxy = ProxyFor(ProxyEnv::FromEnvironment(), url);
  if (!proxy) return base::Fail(proxy.error());
  auto stream = *proxy ? net::Dial(ctx, (*proxy)->host, (*proxy)->port) : net::Dial(ctx, url.host, url.port);
  if (!stream) return base::Fail(stream.error());
  Connection c{std::move(*stream), url.target, ""};
  if (url.IsHTTPS()) {
    if (*proxy) {
      if (auto st = OpenTunnel(ctx, *c.stream, url, **proxy); !st) return base::Fail(st.error());
    }
    if (auto st = c.stream->StartTLS(ctx, url.host); !st) return base::Fail(st.error());
  } else if (*proxy) {
    c.target = url.String();
    c.proxy_authorization = (*proxy)->authorization;
  }
  return c;
}

// One request and its answer on a fresh connection.
base::Result<Response> Exchange(const base::Context& ctx, const Hop& hop, size_t max_body) {
  auto conn = Connect(ctx, hop.url);
  if (!conn) return base::Fail(conn.error());
  std::string head = FormatRequestHead(hop.method, conn->target, WireHeaders(hop, conn->proxy_authorization));
  if (auto st = conn->stream->WriteAll(ctx, {head, hop.body}); !st) return base::Fail(st.error());

  Reader r(*conn->stream, ctx);
  size_t budget = kMaxHeaderBytes;
  auto answer = ReadResponseHead(r, &budget);
  while (answer && answer->status / 100 == 1) answer = ReadResponseHead(r, &budget);  // interim answers
  if (!answer) return base::Fail(answer.error());

  Response resp;
  resp.status = answer->status;
  resp.reason = std::move(answer->reason);
  // The body of a redirect that will be followed is of no use: it is not read.
  bool followed = IsRedirect(resp.status) && !FindHeader(answer->headers, "Location").empty();
  if (!followed) {
    if (auto st = ReadBody(r, *answer, hop.method == "HEAD", max_body, resp.body); !st) return base::Fail(st.error());
  }
  resp.headers = std::move(answer->headers);
  return resp;
}

// Turns `hop` into the request that follows `resp` to `next`.
void FollowRedirect(Hop& hop, const Response& resp, URL next) {
  bool to_get = (resp.status == 303 && hop.method != "HEAD") ||
                ((resp.status == 301 || resp.status == 302) && hop.method == "POST");
  if (to_get) {
    hop.method = "GET";
    hop.body.clear();
    RemoveHeader(hop.headers, "Content-Type");
  }
  // Credentials stay with the origin they were meant for.
  if (!hop.url.SameOrigin(next)) {
    RemoveHeader(hop.headers, "Authorization");
    RemoveHeader(hop.headers, "Cookie");
    RemoveHeader(hop.headers, "Host");
  }
  hop.url = std::move(next);
}

}  // namespace

void Request::SetHeader(std::string_view name, std::string value) {
  RemoveHeader(headers, name);
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Request::Header(std::string_view name) const { return FindHeader(headers, name); }

std::string Response::Header(std::string_view name) const { return FindHeader(headers, name); }

std::string Response::StatusText() const {
  std::string r = reason.empty() ? std::string(StandardReason(status)) : reason;
  return std::to_string(status) + " " + r;
}

base::Result<Response> Do(const base::Context& ctx, const Request& req, std::chrono::milliseconds overall_limit,
                          size_t max_body) {
  const std::string prefix = MethodWord(req.method) + " " + base::Quote(req.url) + ": ";
  auto fail = [&](const base::Error& why) { return base::Fail(base::Error::WithCause(prefix + why.message(), why)); };

  auto url = ParseURL(req.url);
  if (!url) return fail(url.error());
  if (!url->userinfo.empty()) return fail(base::Error("credentials in the URL are not sent; use a header"));
  const std::string method = req.method.empty() ? "GET" : req.method;
  if (auto st = ValidateRequest(method, req.headers); !st) return fail(st.error());
  if (auto err = ctx.Err()) return fail(*err);

  auto limited = base::Context::WithTimeout(ctx, std::max(overall_limit, std::chrono::milliseconds(1)));
  // Errors while the overall limit runs: the caller's context wins, then the limit.
  auto fail_exchange = [&](const base::Error& why) {
    if (auto err = ctx.Err()) return fail(*err);
    if (limited.Done()) {
      return base::Fail(prefix + "timed out after " + DurationText(overall_limit) + " (overall limit)");
    }
    return fail(why);
  };

  Hop hop{method, std::move(*url), req.headers, req.body};
  for (int redirects = 0;; ++redirects) {
    auto resp = Exchange(limited, hop, max_body);
    if (!resp) return fail_exchange(resp.error());
    std::string location = resp->Header("Location");
    if (!IsRedirect(resp->status) || location.empty()) {
      if (resp->reason.empty()) resp->reason = std::string(StandardReason(resp->status));
      return resp;
    }
    if (redirects == kMaxRedirects) {
      return base::Fail(prefix + "stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    auto next = ParseURL(ResolveReference(hop.url, location));
    if (!next) return fail(base::Wrap(next.error(), "redirect"));
    if (!next->userinfo.empty()) return fail(base::Error("redirect: credentials in the URL are not sent"));
    FollowRedirect(hop, *resp, std::move(*next));
  }
}

std::string_view StandardReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = base::HexDigitValue(s[i + 1]), lo = base::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

}  // namespace

bool ParseQuery(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  bool ok = true;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key, value;
    if (!Unescape(part.substr(0, eq), key) ||
        !Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), value)) {
      ok = false;
      continue;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return ok;
}

}  // namespace mirn::http
