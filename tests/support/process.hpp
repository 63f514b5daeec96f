// Child processes for tests: run a command to its end with a time bound, or
// start a long-running one, signal it, read its output so far and wait for
// it with a bound. Standard output and error are captured separately.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mirn::testsupport {

// What to run. The child inherits the test's environment, minus `unset_env`,
// plus `env` (NAME, VALUE pairs, which win; the last of a repeated NAME counts).
struct Command {
  std::string path;
  std::vector<std::string> args;  // without argv[0]
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset_env;
  std::string cwd;  // empty: the test's working directory
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(): see code
  int code = -1;
  int signal = 0;  // ended by this signal when !exited
};

struct RunResult {
  bool timed_out = false;  // the child was killed at the bound
  ExitStatus status;
  std::string out;
  std::string err;
};

// A started child. Destroying it kills the child (SIGKILL) if it still runs.
class Child {
 public:
  // Starts `cmd`; nullptr (with a gtest failure) if it cannot be started.
  static std::unique_ptr<Child> Start(const Command& cmd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void Signal(int sig);

  void WriteStdin(const std::string& data);
  void CloseStdin();

  // Waits up to `bound` for the child to end; nullopt if it still runs.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds bound);

  // Output captured so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits up to `bound` until `pred(stdout, stderr)` holds; returns whether it did.
  bool WaitForOutput(const std::function<bool(const std::string& out, const std::string& err)>& pred,
                     std::chrono::milliseconds bound);
  // Waits up to `bound` until stderr contains `text`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds bound);
  // Runs `fn` with everything the child wrote once it is destroyed.
  void OnDestroy(std::function<void(const std::string& out, const std::string& err)> fn) {
    on_destroy_ = std::move(fn);
  }

 private:
  Child() = default;
  void ReadLoop(int fd, std::string* into);
  void JoinReaders();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  int stdin_fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;       // guarded by mu_
  std::string err_;       // guarded by mu_
  int readers_done_ = 0;  // guarded by mu_
  std::atomic<bool> stop_readers_{false};
  std::thread out_reader_;
  std::thread err_reader_;
  std::function<void(const std::string&, const std::string&)> on_destroy_;
};

// Sends SIGTERM and waits up to `bound` for the child to end; a child that
// does not end fails the test. Returns how it ended.
ExitStatus Terminate(Child& child, std::chrono::milliseconds bound = std::chrono::seconds(20));

// Runs `cmd` to its end, killing it after `bound`; `input` goes to its standard input.
RunResult Run(const Command& cmd, std::chrono::milliseconds bound = std::chrono::seconds(20),
              const std::string& input = "");

}  // namespace mirn::testsupport
