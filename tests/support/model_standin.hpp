// A stand-in for a model provider's HTTP API on loopback, for the tests that
// drive real agents. What it does with a request depends on the mode set at
// the time: refuse it with 401 and a JSON error naming kRefusal, read it and
// never answer, or answer as the scripted model of a ModelScript. It speaks
// the APIs of model_providers.hpp (OpenAI Chat Completions and Responses,
// Gemini, Anthropic Messages), with their token-count and model-list routes,
// and prints every request it sees and what it answered to the test's
// output ("[ model    ] ...").
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mirn::testsupport {

// One tool call of the scripted model.
struct ModelToolCall {
  std::string name;
  // A JSON object for a function tool; a string for a free-form one.
  nlohmann::json arguments;
};

// One turn of the scripted model, chosen anew for each request by how many
// tool results its conversation carries: with n results and n < calls, the
// answer is call n (the first one after `thought` and `text`), when the
// request offers that tool; once every call has its result, `final_text`.
// Any other request (a title, a classifier, a check of the agent's own)
// gets `side_text`, or "{}" when it asked for JSON.
struct ModelScript {
  std::string thought{};
  std::string text{};
  std::vector<ModelToolCall> calls{};
  std::string final_text{};
  std::string side_text = "OK";
};

// What the stand-in did with one request.
struct ModelExchange {
  std::string route;   // "METHOD /path?query"
  std::string answer;  // "tool call <name>", "final text", "side text", "token count", "models", "401", "silent", "404"
  std::string body;    // the request's body
};

class ModelStandIn {
 public:
  enum class Mode { kUnauthorized, kSilent, kScripted };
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
  // Sets the script and the mode kScripted.
  void SetScript(ModelScript script);
  // "METHOD /path?query" of every request received, in order.
  std::vector<std::string> Requests() const;
  // Every request with what it got, in order.
  std::vector<ModelExchange> Exchanges() const;
  // Waits up to `bound` until at least `n` requests arrived in silent mode.
  bool WaitSilentRequests(size_t n, std::chrono::milliseconds bound) const;

 private:
  struct Answered {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string what;   // ModelExchange::answer
    std::string about;  // what the log line says of the request
  };
  void acceptLoop();
  void serve(int fd);
  Answered scripted(const std::string& method, const std::string& target, const std::string& body);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Mode mode_ = Mode::kUnauthorized;       // guarded by mu_
  ModelScript script_;                    // guarded by mu_
  int calls_made_ = 0;                    // guarded by mu_: for the ids of the calls
  std::vector<ModelExchange> exchanges_;  // guarded by mu_
  size_t silent_ = 0;                     // guarded by mu_
  std::set<int> open_;                    // guarded by mu_: connections being served
  std::vector<std::thread> workers_;      // guarded by mu_
};

}  // namespace mirn::testsupport
