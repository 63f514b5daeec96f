#include "common/http/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <stop_token>

#include "common/base/text.hpp"

#ifndef MIRN_BUILD_VERSION
#define MIRN_BUILD_VERSION "dev"
#endif

namespace mirn::http {

namespace {

using base::EqualFold;

std::string FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post": how the method is named in error texts.
std::string MethodWord(std::string_view method) {
  std::string m(method.empty() ? "GET" : method);
  for (size_t i = 1; i < m.size(); ++i) m[i] = char(std::tolower(static_cast<unsigned char>(m[i])));
  return m;
}

std::string LowerFirst(std::string s) {
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) && !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// What the transfer callbacks fill in.
struct Transfer {
  Response resp;
  size_t max_body = kUnlimited;
  bool truncated = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer) starts afresh.
    t->resp.headers.clear();
    t->resp.body.clear();
    t->truncated = false;
    size_t sp = line.find(' ');
    t->resp.status = 0;
    t->resp.reason.clear();
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      for (char c : code) {
        if (c < '0' || c > '9') break;
        t->resp.status = t->resp.status * 10 + (c - '0');
      }
      if (sp2 != std::string_view::npos) t->resp.reason = std::string(rest.substr(sp2 + 1));
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->max_body - t->resp.body.size();
  if (len > room) {
    t->resp.body.append(data, room);
    t->truncated = true;
    return 0;  // stops the transfer; the cut body is the answer
  }
  t->resp.body.append(data, len);
  return len;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void Request::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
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
  GlobalInit();
  const std::string prefix = MethodWord(req.method) + " " + base::Quote(req.url) + ": ";
  auto fail = [&](const std::string& reason) { return base::Fail(prefix + reason); };

  // Only http and https are spoken; anything else fails before connecting.
  size_t sep = req.url.find("://");
  std::string scheme = sep == std::string::npos ? "" : req.url.substr(0, sep);
  if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) {
    return fail("unsupported protocol scheme " + base::Quote(scheme));
  }
  if (auto err = ctx.Err()) return base::Fail(base::Error::WithCause(prefix + err->message(), *err));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("cannot initialise libcurl");
  CURL* h = easy.get();

  Transfer t;
  t.max_body = max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // curl adds headers of its own that callers did not ask for; an empty
  // value removes them.
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  if (req.Header("Accept").empty()) list = curl_slist_append(list, "Accept:");
  if (req.Header("Content-Type").empty()) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);

  const std::string method = req.method.empty() ? "GET" : req.method;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(overall_limit.count() > 0 ? overall_limit.count() : 1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "mirn-acp/" MIRN_BUILD_VERSION);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail("cannot start transfer");
  CURLcode result = CURLE_OK;
  bool canceled = false;
  {
    // Ending the context wakes the wait below at once.
    CURLM* m = multi.get();
    std::stop_callback wake(ctx.Token(), [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (ctx.Done()) {
        canceled = true;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  if (canceled) {
    base::Error why = ctx.Err().value_or(base::ErrCanceled);
    return base::Fail(base::Error::WithCause(prefix + why.message(), why));
  }
  if (result == CURLE_WRITE_ERROR && t.truncated) result = CURLE_OK;
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return fail("timed out after " + DurationText(overall_limit) + " (overall limit)");
  }
  if (result == CURLE_TOO_MANY_REDIRECTS) return fail("stopped after 10 redirects");
  if (result != CURLE_OK) {
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return fail(LowerFirst(reason));
  }
  if (t.resp.reason.empty()) t.resp.reason = std::string(StandardReason(t.resp.status));
  return std::move(t.resp);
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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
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

std::string Base64(std::string_view data) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace mirn::http
