// Shared pieces of the agent-connection tests: the SDK test agent, a
// recording turn sink and stream observer, a connection whose peer is the
// test, and bounded contexts.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/conn.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/proc_watch.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/test_agent.hpp"

namespace mirn::agent::testing {

using namespace std::chrono_literals;

// A context that ends after `d`, and is cancelled when the value dies so
// that nothing waiting on it outlives the test.
struct Bounded {
  base::Context ctx;
  explicit Bounded(base::Clock::duration d = 60s) : ctx(base::Context::WithTimeout(base::Context::Background(), d)) {}
  ~Bounded() { ctx.Cancel(); }
};

// What the reader thread handed out, in its order: the events of turns and
// the rhythm of the output ("block", "idle"), for tests that look at both.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// One event a turn's sink received.
struct Event {
  std::string type;  // "chunk", "update" or "permission_request"
  std::string text;  // of a chunk
  acp::UpdatePayload update;
  acp::PermissionRequestPayload question;
};

// Records every event of the turns it is given to; can refuse permission
// questions and react to events (on the reader thread).
class RecordingSink : public TurnSink {
 public:
  explicit RecordingSink(std::shared_ptr<Journal> journal = nullptr) : journal_(std::move(journal)) {}

  void Chunk(std::string_view text) override {
    Event e;
    e.type = "chunk";
    e.text = std::string(text);
    record(e);
  }
  void Update(const acp::UpdatePayload& update) override {
    Event e;
    e.type = "update";
    e.update = update;
    record(e);
  }
  base::Status PermissionQuestion(const acp::PermissionRequestPayload& question) override {
    Event e;
    e.type = "permission_request";
    e.question = question;
    record(e);
    if (fail_questions) return base::Fail("bus down");
    return {};
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> Chunks() {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.type == "chunk") out.push_back(e.text);
    }
    return out;
  }
  std::vector<acp::PermissionRequestPayload> Questions() {
    std::vector<acp::PermissionRequestPayload> out;
    for (const auto& e : Events()) {
      if (e.type == "permission_request") out.push_back(e.question);
    }
    return out;
  }

  // Runs on the reader thread after each event is recorded; set it before
  // the turn starts.
  std::function<void(const Event&)> on_event;
  std::atomic<bool> fail_questions{false};

 private:
  void record(const Event& e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
    }
    if (journal_) journal_->Add(e.type == "chunk" ? "chunk " + e.text : e.type);
    if (on_event) on_event(e);
  }

  std::shared_ptr<Journal> journal_;
  std::mutex mu_;
  std::vector<Event> events_;
};

// Counts the rhythm of the agent's output and writes it to a journal.
class RecordingObserver : public StreamObserver {
 public:
  explicit RecordingObserver(std::shared_ptr<Journal> journal = nullptr) : journal_(std::move(journal)) {}
  void BlockRead() override {
    ++blocks;
    if (journal_) journal_->Add("block");
  }
  void Idle() override {
    ++idles;
    if (journal_) journal_->Add("idle");
  }
  std::atomic<int> blocks{0};
  std::atomic<int> idles{0};

 private:
  std::shared_ptr<Journal> journal_;
};

inline std::string AgentScript() { return std::string(MIRN_TEST_SOURCE_DIR) + "/tests/agent/agent.mjs"; }

// The SDK test agent; `log` receives every message it gets.
inline Config AgentConfig(const std::string& log, std::vector<std::string> env = {}, std::string default_cwd = "") {
  Config cfg;
  cfg.Command = "node";
  cfg.Args = {AgentScript()};
  cfg.Env = std::move(env);
  if (!log.empty()) cfg.Env.push_back("ACP_TEST_LOG=" + log);
  cfg.DefaultCwd = std::move(default_cwd);
  return cfg;
}

// The methods the agent received, in order, with their params.
using testsupport::AgentMethods;
using testsupport::AgentTraffic;

// A connection whose peer is the test: `to_conn` feeds it, `from_conn`
// holds what it wrote. The handler must outlive the peer.
struct PipePeer {
  int to_conn = -1;
  int from_conn = -1;
  std::unique_ptr<Connection> conn;

  explicit PipePeer(Handler* handler, Limits limits = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_conn = in[1];
    from_conn = out[0];
    conn = std::make_unique<Connection>(out[1], in[0], -1, handler, limits);
    conn->Start();
  }
  ~PipePeer() {
    CloseOutput();
    conn.reset();
    ::close(from_conn);
  }
  // Ends the agent's output, as an agent that exits does.
  void CloseOutput() {
    if (to_conn >= 0) ::close(to_conn);
    to_conn = -1;
  }
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(to_conn, data.data(), data.size());
      ASSERT_GT(n, 0);
      data.remove_prefix(size_t(n));
    }
  }
  // The next line the connection wrote, without its newline, waiting at most
  // `limit`; nullopt when none came.
  std::optional<std::string> NextLine(base::Clock::duration limit = 10s) {
    const auto until = base::Clock::now() + limit;
    for (;;) {
      if (size_t nl = pending_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = pending_.substr(nl + 1);
        line.swap(pending_);  // no copy of a long line
        line.resize(nl);
        scanned_ = 0;
        return line;
      }
      scanned_ = pending_.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_conn, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) != 1) continue;
      char buf[1 << 16];
      ssize_t n = ::read(from_conn, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, size_t(n));
    }
  }
  // The same, parsed.
  nlohmann::json Next(base::Clock::duration limit = 10s) {
    auto line = NextLine(limit);
    if (!line) {
      ADD_FAILURE() << "no line from the connection";
      return nullptr;
    }
    return nlohmann::json::parse(*line);
  }

 private:
  std::string pending_;
  size_t scanned_ = 0;  // pending_ holds no newline before this
};

// This process's threads.
inline int CountThreads() { return int(testsupport::ReadProcStatus(getpid()).threads); }

// The threads the program named (base::NameThisThread): those of the
// connection and the client, leaving out the test's own and those of the
// runtime (a sanitizer's background thread, say), which keep the process's
// name.
inline int CountNamedThreads() {
  auto name_of = [](const std::filesystem::path& comm) {
    std::ifstream f(comm);
    std::string name;
    std::getline(f, name);
    return name;
  };
  const std::string process = name_of("/proc/self/comm");
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    n += name_of(task.path() / "comm") != process;
  }
  return n;
}

using testsupport::Eventually;

}  // namespace mirn::agent::testing
