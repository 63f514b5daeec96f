// What /proc says about a process under test: its state and parent, its
// thread count, memory, CPU time and open descriptors now, their peaks
// sampled over a stretch of a test, the processes that carry a marker in
// their environment, and the clean-up of processes a test's agent recorded
// in a pid file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mirn::testsupport {

// Fields of /proc/<pid>/status; -1 when the process is gone.
struct ProcStatus {
  long threads = -1;  // Threads
  long rss_kib = -1;  // VmRSS
  long hwm_kib = -1;  // VmHWM: the peak resident set over the process's life
};

ProcStatus ReadProcStatus(pid_t pid);
// The threads of this test process.
int ThreadCount();

// Fields of /proc/<pid>/stat.
struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';  // 'R', 'S', ..., 'Z' for a zombie
  std::string name;  // the command name, without its parentheses
};

// Absent when the process is gone.
std::optional<ProcStat> ReadProcStat(pid_t pid);
// Alive and not a zombie.
bool Running(pid_t pid);
// Every process /proc lists now.
std::vector<ProcStat> AllProcesses();
// The running processes (zombies left out) whose environment holds `marker`.
std::set<pid_t> RunningWithEnv(const std::string& marker);
// The descriptors a process holds open; -1 when it is gone.
long OpenFds(pid_t pid);

// The CPU time a process used so far (user and system, in clock ticks);
// -1 when it is gone.
long CpuTicks(pid_t pid);

// Samples a process's status every few milliseconds on a thread of its own,
// from construction until Stop or destruction, keeping the largest figures.
class ProcSampler {
 public:
  explicit ProcSampler(pid_t pid);
  ~ProcSampler();
  ProcSampler(const ProcSampler&) = delete;
  ProcSampler& operator=(const ProcSampler&) = delete;

  void Stop();
  // The largest threads and VmRSS seen so far, and the last VmHWM read.
  ProcStatus Peak() const;

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  ProcStatus peak_;  // guarded by mu_
  std::thread sampler_;
};

// Sends SIGKILL to every process whose pid is a line of the file at `path`
// and whose command line still holds `must_hold` (a pid reused meanwhile by
// another program is left alone). A missing file kills nothing.
void KillListed(const std::string& path, const std::string& must_hold);

// KillListed at the end of a scope, so the processes a test's agent started
// go also when the test fails half way.
class KillListedAtEnd {
 public:
  KillListedAtEnd(std::string path, std::string must_hold) : path_(std::move(path)), must_hold_(std::move(must_hold)) {}
  ~KillListedAtEnd() { KillListed(path_, must_hold_); }
  KillListedAtEnd(const KillListedAtEnd&) = delete;
  KillListedAtEnd& operator=(const KillListedAtEnd&) = delete;

 private:
  std::string path_;
  std::string must_hold_;
};

}  // namespace mirn::testsupport
