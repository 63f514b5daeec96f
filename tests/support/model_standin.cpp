/*
 * Serves HTTP/1.1 on loopback with one accepting thread and a worker thread per connection, which
 * reads requests in turn until the peer leaves. A worker reads a whole request, picks the answer
 * by the current mode, records the exchange under mu_ and only then sends, so a test whose client
 * has its answer finds the exchange listed. Scripted answers depend on the tool results in the
 * request itself, so conversations need no state here. Destruction shuts sockets down to wake
 * blocked threads before joining them.
 */
#include "tests/support/model_standin.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

#include "common/base/text.hpp"
#include "tests/support/listen.hpp"
#include "tests/support/model_providers.hpp"
#include "tests/support/raw_server.hpp"

namespace mirn::testsupport {

namespace {

using nlohmann::json;

// The value of header `name` in the head (case-insensitive), or "".
std::string HeaderValue(std::string_view head, std::string_view name) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    size_t end = head.find("\r\n", at + 2);
    // `at` stands on the CRLF before the line: in "\r\nHost: a\r\n", at 0 and end 9 give 7
    // characters from index 2. The last header has no CRLF after it, because ReadOne cuts the head
    // there, and takes the rest.
    std::string_view line = head.substr(at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::EqualFold(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    at = end;
  }
  return "";
}

struct HttpRequest {
  std::string method;
  std::string target;  // path and query
  std::string head;
  std::string body;
};

// Reads more bytes of the connection into `data`; false when the peer went away.
bool ReadMore(int fd, std::string& data) {
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // 0 is an orderly close and a negative value an error; both end the connection. The destructor's
  // shutdown wakes a blocked worker this way.
  if (n <= 0) return false;
  data.append(buf, size_t(n));
  return true;
}

// Decodes a chunked body from the front of `data` into `body`, reading more
// as needed; removes what it used from `data`.
bool ReadChunked(int fd, std::string& data, std::string& body) {
  // Each turn starts with `data` at a chunk's size line.
  while (true) {
    size_t line_end;
    while ((line_end = data.find("\r\n")) == std::string::npos) {
      if (!ReadMore(fd, data)) return false;
    }
    // Parsing stops at the first character that is no hex digit, so a chunk extension is ignored:
    // "1a;x=1" gives 26.
    size_t size = std::strtoul(data.substr(0, line_end).c_str(), nullptr, 16);
    if (size == 0) {
      // The last chunk, then (trailers and) a blank line.
      size_t end;
      // The search starts at the size line's own CRLF, so "0\r\n\r\n" without trailers matches at
      // once.
      while ((end = data.find("\r\n\r\n", line_end)) == std::string::npos) {
        if (!ReadMore(fd, data)) return false;
      }
      data.erase(0, end + 4);
      return true;
    }
    // Size line, its CRLF, the chunk and its CRLF: "5\r\nhello\r\n" has line_end 1 and needs
    // 1+2+5+2 = 10 bytes.
    while (data.size() < line_end + 2 + size + 2) {
      if (!ReadMore(fd, data)) return false;
    }
    body.append(data, line_end + 2, size);
    data.erase(0, line_end + 2 + size + 2);
  }
}

// Reads one request of the connection; `data` holds the bytes read beyond
// the previous one. Nothing when the peer went away first.
std::optional<HttpRequest> ReadOne(int fd, std::string& data) {
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd, data)) return std::nullopt;
  }
  HttpRequest r;
  r.head = data.substr(0, head_end);
  data.erase(0, head_end + 4);
  std::string_view line = std::string_view(r.head).substr(0, r.head.find("\r\n"));
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  r.method = std::string(line.substr(0, sp1));
  // For "GET /v1/models HTTP/1.1", sp1 is 3 and sp2 is 14, so the target is the 10 characters from
  // index 4.
  r.target = std::string(line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
  if (HeaderValue(r.head, "Transfer-Encoding").find("chunked") != std::string::npos) {
    if (!ReadChunked(fd, data, r.body)) return std::nullopt;
    return r;
  }
  // Without the header the value is "", which reads as 0: an empty body, as a GET has.
  size_t length = std::strtoul(HeaderValue(r.head, "Content-Length").c_str(), nullptr, 10);
  while (data.size() < length) {
    if (!ReadMore(fd, data)) return std::nullopt;
  }
  r.body = data.substr(0, length);
  // Bytes past the body belong to the next request and stay for the next call.
  data.erase(0, length);
  return r;
}

// The length tells the client where the body ends, so the connection can carry further requests;
// event streams too go out whole, with a length.
std::string Response(int status, const std::string& content_type, const std::string& body) {
  std::string reason = status == 200 ? "OK" : status == 401 ? "Unauthorized" : "Not Found";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type +
         "\r\nCache-Control: no-cache\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool EndsWith(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

// The API a model call of `path` is for, if it is one.
std::optional<model::Api> ModelCallApi(std::string_view path) {
  // Only the end of the path counts, so a base URL may have any prefix, but the query must be cut
  // off first.
  if (EndsWith(path, "/chat/completions")) return model::Api::kChatCompletions;
  if (EndsWith(path, "/responses")) return model::Api::kResponses;
  if (EndsWith(path, ":streamGenerateContent") || EndsWith(path, ":generateContent")) return model::Api::kGemini;
  if (EndsWith(path, "/messages")) return model::Api::kAnthropic;
  return std::nullopt;
}

// The model list of the API the path belongs to: Gemini's under /v1beta,
// otherwise one that reads as an OpenAI and as an Anthropic list.
std::string ModelList(std::string_view path) {
  if (path.find("/v1beta") != std::string_view::npos) {
    json m = {{"name", "models/gemini-2.5-pro"},
              {"displayName", "stand-in"},
              {"supportedGenerationMethods", {"generateContent", "streamGenerateContent", "countTokens"}}};
    return json{{"models", {m}}}.dump();
  }
  json m = {{"id", "standin-model"},      {"object", "model"},     {"type", "model"},
            {"display_name", "stand-in"}, {"created", 1700000000}, {"created_at", "2025-01-01T00:00:00Z"},
            {"owned_by", "standin"}};
  return json{{"object", "list"},
              {"data", {m}},
              {"has_more", false},
              {"first_id", "standin-model"},
              {"last_id", "standin-model"}}
      .dump();
}

}  // namespace

ModelStandIn::ModelStandIn() {
  LoopbackListener l = ListenLoopback();
  listen_fd_ = l.fd;
  port_ = l.port;
  // Started last, since the thread uses listen_fd_ and the other members at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ModelStandIn::~ModelStandIn() {
  // Set before the shutdown, so that acceptLoop takes the failing accept4 as the end and does not
  // retry.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once this returns no worker can be added, and the listening descriptor can be closed without
  // accept4 still using it.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    // The threads are taken out and joined without mu_, because serve needs mu_ to finish; joining
    // under the lock would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string ModelStandIn::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ModelStandIn::SetMode(Mode m) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = m;
}

void ModelStandIn::SetScript(ModelScript script) {
  // One lock covers both changes, so a request that sees the mode set here also sees this script
  // or a later one. calls_made_ runs on, which keeps call ids distinct across scripts.
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(script);
  mode_ = Mode::kScripted;
}

std::vector<std::string> ModelStandIn::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : exchanges_) out.push_back(e.route);
  return out;
}

std::vector<ModelExchange> ModelStandIn::Exchanges() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exchanges_;
}

bool ModelStandIn::WaitSilentRequests(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mu_);
  // silent_ is not reset, so `n` counts from construction, over all silent periods.
  return cv_.wait_for(lock, bound, [&] { return silent_ >= n; });
}

void ModelStandIn::acceptLoop() {
  while (!stop_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) {
      ::close(fd);
      return;
    }
    // Registered before its worker starts, so the destructor can find and wake it.
    open_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

ModelStandIn::Answered ModelStandIn::scripted(const std::string& method, const std::string& target,
                                              const std::string& body) {
  const std::string path = target.substr(0, target.find('?'));
  // Bad JSON gives a discarded value instead of an exception; on a model call it ends in the 404
  // below.
  const json parsed = json::parse(body, nullptr, false);
  // A rough estimate of four bytes a token: a 10-byte body counts as 3. The count routes and the
  // model calls share it, so their figures agree for equal bodies.
  const size_t tokens = body.size() / 4 + 1;
  if (method == "POST" && (EndsWith(path, "/messages/count_tokens") || EndsWith(path, ":countTokens"))) {
    return {200, "application/json", json{{"input_tokens", tokens}, {"totalTokens", tokens}}.dump(), "token count", ""};
  }
  if (method == "GET" && EndsWith(path, "/models")) return {200, "application/json", ModelList(path), "models", ""};
  auto api = ModelCallApi(path);
  if (method != "POST" || !api || !parsed.is_object()) {
    std::string error = json{{"error", {{"message", "stand-in model: no route " + method + " " + path}}}}.dump();
    return {404, "application/json", error, "404", parsed.is_discarded() && !body.empty() ? "body not JSON" : ""};
  }
  model::Request req = model::ParseRequest(*api, path, parsed);
  req.body_bytes = body.size();
  model::Reply reply;
  reply.input_tokens = int(tokens);
  std::string what;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With two calls in the script, 0 results select calls[0], 1 selects calls[1] and 2 the final
    // text. A repeated request gets the same step under a new call id.
    const size_t step = req.tool_results;
    if (step < script_.calls.size() && req.tools.count(script_.calls[step].name)) {
      if (step == 0) {
        reply.thought = script_.thought;
        reply.text = script_.text;
      }
      const ModelToolCall& call = script_.calls[step];
      reply.tool = model::ToolCall{call.name, call.arguments, "call_standin_" + std::to_string(++calls_made_)};
      what = "tool call " + call.name;
    } else if (step >= script_.calls.size() && (step > 0 || !req.tools.empty())) {
      // A script without calls also comes here at step 0, provided the request offers tools.
      reply.text = script_.final_text;
      what = "final text";
    } else {
      reply.text = req.wants_json ? "{}" : script_.side_text;
      what = "side text";
    }
  }
  reply.output_tokens = int(reply.thought.size() + reply.text.size()) / 4 + 8;
  model::Body answer = model::Answer(req, reply);
  std::string about = std::string(model::ApiName(req.api)) + (req.stream ? ", stream" : "") + ", model " + req.model +
                      ", " + std::to_string(req.tools.size()) + " tools" + (req.wants_json ? ", wants JSON" : "");
  if (what == "side text" && !req.tools.empty()) {
    // A request with tools but not the script's: say which, for the test's author.
    about += ":";
    for (const auto& t : req.tools) about += " " + t;
  }
  return {200, answer.content_type, answer.data, what, about};
}

void ModelStandIn::serve(int fd) {
  std::string buffered;
  while (!stop_) {
    auto request = ReadOne(fd, buffered);
    if (!request) break;
    Mode mode;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Copied once, so a SetMode meanwhile does not split the handling of this request.
      mode = mode_;
    }
    Answered a;
    if (mode == Mode::kSilent) {
      a.what = "silent";
    } else if (mode == Mode::kUnauthorized) {
      a = {401, "application/json",
           std::string(R"({"error":{"message":")") + kRefusal +
               R"(","type":"invalid_request_error","code":401,"status":"UNAUTHENTICATED"}})",
           "401", ""};
    } else {
      a = scripted(request->method, request->target, request->body);
    }
    const std::string route = request->method + " " + request->target;
    {
      std::lock_guard<std::mutex> lock(mu_);
      exchanges_.push_back({route, a.what, request->body});
      if (mode == Mode::kSilent) ++silent_;
      // Printed under mu_, so the log lines of different workers stay whole and in the order of
      // exchanges_.
      std::cout << "[ model    ] " << route << (a.about.empty() ? "" : " (" + a.about + ")") << " -> " << a.what
                << std::endl;
      cv_.notify_all();
    }
    if (mode == Mode::kSilent) {
      // Hold the connection open without a byte of answer until the client
      // gives up or the stand-in ends.
      WaitForClose(fd);
      if (stop_) break;
      continue;
    }
    if (!WriteAll(fd, Response(a.status, a.content_type, a.body))) break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Erased and closed under one lock, so the destructor does not shut down a descriptor number
  // that has been reused.
  open_.erase(fd);
  ::close(fd);
}

}  // namespace mirn::testsupport
