#include "common/http/http.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdlib>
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

constexpr long kMaxRedirects = 10;
// How long one wait for socket activity lasts before the context is looked
// at again (a context that ends also wakes the wait at once).
constexpr int kPollMillis = 200;
// Kept transfer handles beyond this many idle ones are closed.
constexpr size_t kMaxIdleHandles = 4;

std::string FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// "Get", "Post": how the method is named in error texts.
std::string MethodWord(std::string_view method) {
  std::string m(method.empty() ? "GET" : method);
  for (size_t i = 1; i < m.size(); ++i) m[i] = char(std::tolower(static_cast<unsigned char>(m[i])));
  return m;
}

// libcurl's error texts as ours are written: lower case first, no line end.
std::string LowerFirst(std::string s) {
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string SizeText(size_t n) {
  if (n >= kMiB && n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
  return std::to_string(n) + " bytes";
}

std::string SchemeOf(std::string_view url) {
  size_t sep = url.find("://");
  return sep == std::string_view::npos ? "" : std::string(url.substr(0, sep));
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

// One transfer handle in a multi handle of its own. It is kept between
// requests: the multi handle holds its open connections and the loaded CA
// store, so a second request to the same server needs neither a new
// connection nor a new parse of the trust store.
struct Handle {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
};

// The process's libcurl state: the share handle (DNS cache and TLS sessions
// for every handle, guarded by one lock per kind of data) and the idle kept
// handles. Connections themselves are not shared across threads (libcurl
// does not support that); each kept handle has its own.
class Pool {
 public:
  Pool() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  // The process's pool. Never destroyed: threads may still be in a request
  // while the process exits.
  static Pool& Shared() {
    static Pool* pool = new Pool();
    return *pool;
  }

  // An idle handle, or a new one; nullptr when libcurl cannot make one.
  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->easy.reset(curl_easy_init());
    h->multi.reset(curl_multi_init());
    if (!h->easy || !h->multi) return nullptr;
    return h;
  }

  // Gives `h` back for the next request.
  void Give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

  CURLSH* share() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Pool*>(self)->locks_[Slot(data)].unlock(); }
  static size_t Slot(curl_lock_data data) { return size_t(data) < kSlots ? size_t(data) : 0; }

  static constexpr size_t kSlots = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kSlots> locks_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

// What the transfer callbacks fill in.
struct Transfer {
  Response resp;
  std::string location;  // of the last answer
  size_t max_body = 0;
  bool too_large = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim answer) starts afresh.
    t->resp = Response{};
    t->location.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      for (char c : rest.substr(0, sp2)) {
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
  std::string name(line.substr(0, colon));
  if (EqualFold(name, "Location")) t->location = std::string(value);
  t->resp.headers.emplace_back(std::move(name), std::string(value));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (len > t->max_body - t->resp.body.size()) {
    t->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->resp.body.append(data, len);
  return len;
}

// The request's options on a freshly reset handle. `headers` and the
// request must outlive the transfer. Fails when the options that keep the
// transfer to http and https are refused: a libcurl without them would
// speak any protocol it was built with.
CURLcode SetOptions(CURL* h, const Request& req, const std::string& method, curl_slist* headers, Transfer& t,
                    std::chrono::milliseconds overall_limit, char* errbuf) {
  if (CURLcode rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"); rc != CURLE_OK) return rc;
  // From https, only https: credentials and bodies never fall back to clear text.
  const char* redirects = EqualFold(SchemeOf(req.url), "https") ? "https" : "http,https";
  if (CURLcode rc = curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirects); rc != CURLE_OK) return rc;
  curl_easy_setopt(h, CURLOPT_SHARE, Pool::Shared().share());
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(overall_limit.count() > 0 ? overall_limit.count() : 1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "mirn-acp/" MIRN_BUILD_VERSION);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // The trust store: the system's bundle file and directory, the one or the
  // other replaced by what the environment names (as OpenSSL itself reads
  // them), so that each variable adds to the system's store.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return CURLE_OK;
}

// Runs the transfer on `h` until it ends or `ctx` does. Returns false when
// `ctx` ended first.
bool Run(const base::Context& ctx, Handle& h, CURLcode& result) {
  CURLM* m = h.multi.get();
  if (curl_multi_add_handle(m, h.easy.get()) != CURLM_OK) {
    result = CURLE_FAILED_INIT;
    return true;
  }
  bool finished = false;
  {
    // Ending the context wakes the wait below at once.
    std::stop_callback wake(ctx.Token(), [m] { curl_multi_wakeup(m); });
    while (!ctx.Done()) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        finished = true;
        break;
      }
      if (running == 0) {
        result = CURLE_FAILED_INIT;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        finished = true;
        break;
      }
      curl_multi_poll(m, nullptr, 0, kPollMillis, nullptr);
    }
  }
  curl_multi_remove_handle(m, h.easy.get());
  return finished;
}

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
  const std::string prefix =
      base::MaskSecrets(MethodWord(req.method) + " " + base::Quote(req.url) + ": ", req.secrets, std::string::npos);
  auto fail = [&](const std::string& reason) {
    return base::Fail(base::MaskSecrets(prefix + reason, req.secrets, std::string::npos));
  };

  // Only http and https are spoken; anything else fails before connecting.
  const std::string scheme = SchemeOf(req.url);
  if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) {
    return fail("unsupported protocol scheme " + base::Quote(scheme));
  }
  if (auto err = ctx.Err()) return base::Fail(base::Error::WithCause(prefix + err->message(), *err));

  Pool& pool = Pool::Shared();
  std::unique_ptr<Handle> handle = pool.Take();
  if (!handle) return fail("cannot initialise libcurl");
  curl_easy_reset(handle->easy.get());

  // libcurl adds headers of its own that callers did not ask for; an empty
  // value removes them.
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  if (req.Header("Accept").empty()) list = curl_slist_append(list, "Accept:");
  if (req.Header("Content-Type").empty()) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);

  const std::string method = req.method.empty() ? "GET" : req.method;
  Transfer t;
  t.max_body = max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (CURLcode rc = SetOptions(handle->easy.get(), req, method, header_list.get(), t, overall_limit, errbuf);
      rc != CURLE_OK) {
    curl_easy_reset(handle->easy.get());
    pool.Give(std::move(handle));
    return fail(std::string("libcurl cannot keep the transfer to http and https: ") + curl_easy_strerror(rc));
  }

  CURLcode result = CURLE_OK;
  const bool finished = Run(ctx, *handle, result);
  // The handle keeps no pointer into this call's data once it is reset.
  curl_easy_reset(handle->easy.get());
  pool.Give(std::move(handle));

  if (!finished) {
    base::Error why = ctx.Err().value_or(base::ErrCanceled);
    return base::Fail(base::Error::WithCause(prefix + why.message(), why));
  }
  if (t.too_large) return fail("answer body exceeds " + SizeText(max_body));
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return fail("timed out after " + DurationText(overall_limit) + " (overall limit)");
  }
  if (result == CURLE_TOO_MANY_REDIRECTS) return fail("stopped after 10 redirects");
  const bool redirected = t.resp.status / 100 == 3 && !t.location.empty();
  if (result == CURLE_UNSUPPORTED_PROTOCOL && redirected) {
    std::string target_scheme = SchemeOf(t.location);
    if (EqualFold(scheme, "https") && EqualFold(target_scheme, "http")) {
      return fail("redirect to " + base::Quote(t.location) + " refused: https is never redirected to http");
    }
    return fail("redirect: unsupported protocol scheme " + base::Quote(target_scheme));
  }
  if (result != CURLE_OK) {
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return fail(LowerFirst(reason));
  }
  // The reason phrase is the server's own text, as free as a body.
  t.resp.reason = base::MaskSecrets(t.resp.reason, req.secrets, kMaxReason);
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
