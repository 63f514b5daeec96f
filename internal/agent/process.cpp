/*
 * Starts the agent as a child process, signals it and reaps it. Start finds the program through
 * LookPath, builds the environment with MergeEnv, spawns the child on two pipes and keeps our ends
 * of them together with a pidfd. Ending it takes two halves: signalGroup sends the signal and Wait
 * reaps, and both consult reaped_ under mu_. WaitExit looks for the child's end without reaping
 * it.
 */
#include "internal/agent/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>

#include "common/base/text.hpp"

extern char** environ;

namespace mirn::agent {

// A later entry overwrites in place, so base {A=1, B=2} with extra {A=3} gives {A=3, B=2}. An
// entry without '=' counts as a name in full, since substr then takes the whole text.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::unordered_map<std::string_view, size_t> index;  // views into `base` and `extra`
  auto add = [&](const std::string& entry) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    auto [it, inserted] = index.emplace(name, out.size());
    if (inserted) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
  };
  for (const auto& e : base) add(e);
  for (const auto& e : extra) add(e);
  return out;
}

static bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  // The <= gives an empty last component its turn: "/bin:" has size 5, the first round ends at 4,
  // and start = 5 still runs a round that searches the current directory. An unset PATH is one
  // empty component.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string full;
    if (end == start) {
      full = ".";
    } else {
      full.assign(dirs, start, end - start);
    }
    full += '/';
    full += name;
    if (IsExecutableFile(full)) return full;
    start = end + 1;
  }
  return base::Fail("executable file not found in $PATH");
}

namespace {

// Closes both ends of a pipe unless they were handed on.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int Take(int i) {
    int fd = fds[i];
    fds[i] = -1;
    return fd;
  }
};

// Spawn attributes: empty signal mask and default actions for the signals
// that the bridge blocks or ignores; a process group of the child's own, so
// that whatever the agent starts ends with it.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

}  // namespace

base::Result<std::unique_ptr<Process>> Process::Start(const std::string& command, const std::vector<std::string>& args,
                                                      const std::vector<std::string>& env) {
  Pipe in, out;
  if (::pipe2(in.fds, O_CLOEXEC) != 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "agent stdin"));
  if (::pipe2(out.fds, O_CLOEXEC) != 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "agent stdout"));

  auto fail_start = [&](const base::Error& why) {
    return base::Fail(base::Error::WithCause("start agent " + base::Quote(command) + ": " + why.message(), why));
  };
  auto path = LookPath(command);
  if (!path) return fail_start(path.error());

  std::vector<std::string> inherited;
  for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  std::vector<std::string> child_env = MergeEnv(inherited, env);

  // These pointers borrow from command, args and child_env, which must stay unchanged until
  // posix_spawn returns. The child sees the command as given in argv[0], while `path` is the file
  // that runs.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : child_env) envp.push_back(e.data());
  envp.push_back(nullptr);

  FileActions actions;
  // The copies made by dup2 do not carry close-on-exec, so the child keeps 0 and 1 while the
  // original pipe descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions.fa, in.fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions.fa, out.fds[1], 1);
  SpawnAttr attr;

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions.fa, &attr.attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (rc != 0) return fail_start(base::ErrnoError(rc));

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  // The child's ends stay in `in` and `out` and close on return. If our copy of the output's write
  // end stayed open, a reader of the agent's output would never see its end.
  p->stdin_fd_ = in.Take(1);
  p->stdout_fd_ = out.Take(0);
  // Not reaped yet, so the pid is still this child's.
  p->exit_fd_ = int(::syscall(SYS_pidfd_open, pid, 0));
  if (p->exit_fd_ >= 0) ::fcntl(p->exit_fd_, F_SETFD, FD_CLOEXEC);
  return p;
}

Process::~Process() {
  // The kill must come first, or Wait would block for as long as the child chose to run.
  Kill();
  Wait();
  if (exit_fd_ >= 0) ::close(exit_fd_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

int Process::ReleaseStdin() {
  int fd = stdin_fd_;
  stdin_fd_ = -1;
  return fd;
}

int Process::ReleaseStdout() {
  int fd = stdout_fd_;
  stdout_fd_ = -1;
  return fd;
}

void Process::Terminate() { signalGroup(SIGTERM); }

void Process::Kill() { signalGroup(SIGKILL); }

void Process::signalGroup(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  // The whole group: while the child is not reaped its pid, and so the
  // group's id, cannot be taken by another process.
  if (!reaped_ && pid_ > 0) ::kill(-pid_, sig);
}

bool Process::WaitExit(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_ || pid_ <= 0) return true;
  }
  if (exit_fd_ < 0) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd fd{exit_fd_, POLLIN, 0};
    // Past the deadline the remainder is negative, which poll takes as no limit at all, hence the
    // clamp to 0. After EINTR the remainder is computed afresh, so interruptions do not extend the
    // limit.
    int rc = ::poll(&fd, 1, int(std::max<int64_t>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

void Process::Wait() {
  // Held through the whole wait and taken before mu_: a second caller blocks here, then finds
  // reaped_ set and returns. mu_ is free during waitid, so Kill can still end a child that is
  // being waited for.
  std::lock_guard<std::mutex> wait_lock(wait_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_ || pid_ <= 0) return;
  }
  // Wait without reaping, so the pid stays ours while Kill may still use it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // The child has exited by now, so waitpid does not hold mu_ for long. Reaping and setting
  // reaped_ under one lock leaves signalGroup no moment in which to signal a freed pid.
  std::lock_guard<std::mutex> lock(mu_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace mirn::agent
