/*
 * Accepts connections and serves each on a thread of its own: read a request, record it, then
 * answer or wait, until the peer leaves or stop_ is set. mu_ guards the mode, the records and the
 * set of open descriptors, through which the destructor wakes threads blocked on a socket. A
 * worker removes its descriptor from the set and closes it under one lock, so the destructor
 * cannot shut down a number that has been reused.
 */
#include "tests/support/model_standin.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "common/base/text.hpp"
#include "tests/support/listen.hpp"
#include "tests/support/raw_server.hpp"

namespace mirn::testsupport {

namespace {

// The value of header `name` in the head (case-insensitive), or "".
std::string HeaderValue(std::string_view head, std::string_view name) {
  // Starting at the end of the first line keeps the request line from being taken for a header.
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    size_t end = head.find("\r\n", at + 2);
    // ReadHead cuts the head before the blank line, so the last header has no line end. It then
    // runs to the end of the view, and `at` becomes npos, which ends the loop.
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

// Reads one request: its head, then its body by Content-Length or chunked
// framing (the body itself is not kept). "" when the peer went away first.
std::string ReadHead(int fd) {
  std::string data;
  char buf[8192];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    data.append(buf, size_t(n));
    head_end = data.find("\r\n\r\n");
  }
  std::string head = data.substr(0, head_end);
  // The read that found the blank line may have brought part of the body, and those bytes count
  // towards its length.
  std::string body = data.substr(head_end + 4);
  bool chunked = HeaderValue(head, "Transfer-Encoding").find("chunked") != std::string::npos;
  // A missing header gives "", which strtoul reads as 0, so no body is awaited.
  size_t length = std::strtoul(HeaderValue(head, "Content-Length").c_str(), nullptr, 10);
  while (chunked ? body.find("0\r\n\r\n") == std::string::npos : body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    body.append(buf, size_t(n));
  }
  return head;
}

}  // namespace

ModelStandIn::ModelStandIn() {
  LoopbackListener l = ListenLoopback();
  listen_fd_ = l.fd;
  port_ = l.port;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ModelStandIn::~ModelStandIn() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    // The workers are joined after the lock is released: each takes mu_ on its way out, so joining
    // them under it would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string ModelStandIn::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ModelStandIn::SetMode(Mode m) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = m;
}

std::vector<std::string> ModelStandIn::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool ModelStandIn::WaitSilentRequests(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mu_);
  // silent_ is never reset, so `n` counts from construction on, across changes of mode.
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
    // A connection accepted while the destructor was starting gets no worker.
    if (stop_) {
      ::close(fd);
      return;
    }
    open_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ModelStandIn::serve(int fd) {
  while (!stop_) {
    std::string head = ReadHead(fd);
    if (head.empty()) break;
    Mode mode;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // "POST /a?b=1 HTTP/1.1" is kept as "POST /a?b=1". The mode is read under the same lock, so
      // a later SetMode does not change how this request is treated.
      requests_.push_back(head.substr(0, head.find(" HTTP/")));
      mode = mode_;
      if (mode == Mode::kSilent) ++silent_;
      cv_.notify_all();
    }
    if (mode == Mode::kSilent) {
      // Hold the connection open without a byte of answer until the client
      // gives up or the stand-in ends.
      WaitForClose(fd);
      if (stop_) break;
      continue;
    }
    std::string body = std::string(R"({"error":{"message":")") + kRefusal +
                       R"(","type":"invalid_request_error","code":401,"status":"UNAUTHENTICATED"}})";
    std::string answer = "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!WriteAll(fd, answer)) break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(fd);
  ::close(fd);
}

}  // namespace mirn::testsupport
