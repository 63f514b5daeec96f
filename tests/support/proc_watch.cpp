/*
 * Parses the text files under /proc into figures about processes, and kills those a pid file
 * lists. Each call reads afresh, so a process may vanish between two reads, and callers must
 * expect -1 or an absent result. The process list is built on the stat parser, the environment
 * search on that list, and the sampler thread on the status parser, merging its readings under a
 * mutex until it is stopped.
 */
#include "tests/support/proc_watch.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "tests/support/tempdir.hpp"

namespace mirn::testsupport {

int ThreadCount() { return int(ReadProcStatus(getpid()).threads); }

ProcStatus ReadProcStatus(pid_t pid) {
  ProcStatus s;
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks after the label and stops at the unit, so "VmRSS:  5120 kB" gives
    // 5120. A label that does not occur leaves its field at -1.
    if (line.starts_with("Threads:")) s.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) s.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) s.hwm_kib = std::stol(line.substr(6));
  }
  return s;
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses: it ends at the last ')'.
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat p;
  p.pid = pid;
  p.name = stat.substr(open + 1, close - open - 1);
  std::istringstream in(stat.substr(close + 1));
  // For "42 (a) b) S 7 ..." the name is "a) b", and this reads state S and parent 7.
  if (!(in >> p.state >> p.ppid)) return std::nullopt;
  return p;
}

bool Running(pid_t pid) {
  auto p = ReadProcStat(pid);
  // A zombie keeps its stat entry until its parent reaps it, so finding the entry is not enough.
  return p && p->state != 'Z';
}

std::vector<ProcStat> AllProcesses() {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = ReadProcStat(std::stoi(name))) out.push_back(std::move(*p));
  }
  return out;
}

std::set<pid_t> RunningWithEnv(const std::string& marker) {
  std::set<pid_t> out;
  for (const auto& p : AllProcesses()) {
    if (p.state == 'Z') continue;
    // The marker is matched as a plain substring of the whole environment block, so it must be
    // distinctive: "RUN=1" also matches "RUN=12".
    if (ReadFile("/proc/" + std::to_string(p.pid) + "/environ").find(marker) != std::string::npos) out.insert(p.pid);
  }
  return out;
}

long OpenFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  // An error before the first entry gives -1; a later one keeps the count reached. Counting the
  // caller's own descriptors includes the one this iteration holds open.
  return ec && n == 0 ? -1 : n;
}

long CpuTicks(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After the command name: state (field 3) ... utime (14), stime (15).
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long ticks = 0;
  // The counter is the field number: utime 120 and stime 30 give 150.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return ticks;
}

ProcSampler::ProcSampler(pid_t pid) : pid_(pid) {
  sampler_ = std::thread([this] {
    while (!stop_) {
      ProcStatus now = ReadProcStatus(pid_);
      {
        std::lock_guard<std::mutex> lock(mu_);
        peak_.threads = std::max(peak_.threads, now.threads);
        peak_.rss_kib = std::max(peak_.rss_kib, now.rss_kib);
        // The kernel already keeps this figure as a peak, so the latest reading replaces the old
        // one; the check stops a vanished process from overwriting it with -1.
        if (now.hwm_kib >= 0) peak_.hwm_kib = now.hwm_kib;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

ProcSampler::~ProcSampler() { Stop(); }

void ProcSampler::Stop() {
  stop_ = true;
  if (sampler_.joinable()) sampler_.join();
}

ProcStatus ProcSampler::Peak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

void KillListed(const std::string& path, const std::string& must_hold) {
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(line);
    std::string cmdline = ReadFile("/proc/" + line + "/cmdline");
    // Arguments are separated by NUL bytes; with blanks instead, `must_hold` can span several of
    // them, as in "agent --id 7".
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // Pid 0 would signal the test's own process group, and pid 1 is init.
    if (pid > 1 && cmdline.find(must_hold) != std::string::npos) kill(pid, SIGKILL);
  }
}

}  // namespace mirn::testsupport
