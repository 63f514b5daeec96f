// The agent child process: started with pipes on its standard input and
// output in a process group of its own, ended with SIGTERM or SIGKILL (the
// whole group) and reaped exactly once. A passive object: the connection's
// reader polls exit_fd() to see the child end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/error.hpp"

namespace mirn::agent {

class Process {
 public:
  // Starts `command` (looked up on PATH when it has no '/') with `args`. The
  // child's environment is ours followed by `env` ("NAME=value", later
  // entries win); its standard error is ours. The child starts with an empty
  // signal mask, default SIGINT, SIGTERM, SIGHUP and SIGPIPE actions, and
  // leads a new process group.
  static base::Result<std::unique_ptr<Process>> Start(const std::string& command, const std::vector<std::string>& args,
                                                      const std::vector<std::string>& env);
  ~Process();  // kills and reaps the child, closes the descriptors
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Our end of the child's standard input / output; -1 once released.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  // Hands the descriptors over to the caller, who then closes them.
  int ReleaseStdin();
  int ReleaseStdout();

  // Readable once the child has exited (a pidfd); -1 when the kernel has
  // none, and the end is then seen from the end of its output only.
  int exit_fd() const { return exit_fd_; }

  // Sends SIGTERM / SIGKILL to the child's process group unless the child
  // has been reaped. Safe from any thread.
  void Terminate();
  void Kill();
  // Waits until the child has exited, at most `limit`; true when it has.
  // Does not reap it.
  bool WaitExit(std::chrono::milliseconds limit);
  // Waits for the child to exit and reaps it; later calls return at once.
  void Wait();

 private:
  Process() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::mutex mu_;  // guards reaped_, so a kill never hits a reused pid
  bool reaped_ = false;
  std::mutex wait_mu_;  // one waiter at a time
  int exit_fd_ = -1;
  void signalGroup(int sig);
};

// The child's environment: `base` followed by `extra`, one entry per name,
// in first-seen order, the later value winning.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra);

// The full path of `name` on PATH, or the error that `name` is not there.
base::Result<std::string> LookPath(const std::string& name);

}  // namespace mirn::agent
