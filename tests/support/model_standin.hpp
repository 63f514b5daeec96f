// A stand-in for a model provider's HTTP API on loopback, for the tests that
// drive real agents: every request (any route: OpenAI-compatible, Gemini) is
// either refused with 401 and a JSON error naming kRefusal, or read and never
// answered, as the mode set at the time of the request says.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mirn::testsupport {

class ModelStandIn {
 public:
  enum class Mode { kUnauthorized, kSilent };
  // The error message of every 401 answer.
  static constexpr const char* kRefusal = "stand-in model: invalid api key";

  // Listens on 127.0.0.1 at a port the kernel picks.
  ModelStandIn();
  // Closes every connection, the silent ones included, and joins its threads.
  ~ModelStandIn();
  ModelStandIn(const ModelStandIn&) = delete;
  ModelStandIn& operator=(const ModelStandIn&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  void SetMode(Mode m);
  // "METHOD /path?query" of every request received, in order.
  std::vector<std::string> Requests() const;
  // Waits up to `bound` until at least `n` requests arrived in silent mode.
  bool WaitSilentRequests(size_t n, std::chrono::milliseconds bound) const;

 private:
  void acceptLoop();
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Mode mode_ = Mode::kUnauthorized;    // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
  size_t silent_ = 0;                  // guarded by mu_
  std::set<int> open_;                 // guarded by mu_: connections being served
  std::vector<std::thread> workers_;   // guarded by mu_
};

}  // namespace mirn::testsupport
