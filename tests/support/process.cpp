/*
 * Spawns a child with its standard streams on pipes and drains both outputs on two reader threads,
 * so a full pipe does not stall the child while the test is busy. The readers append to shared
 * buffers under a mutex and notify a condition variable, on which waits for output block. The
 * child is reaped once, by a bounded wait or else by the destructor; the stored status records a
 * successful wait, and after it no more signals go to the pid. Reaping is followed by joining the
 * readers, within a bound.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

extern char** environ;

namespace mirn::testsupport {

namespace {

// The child's environment: ours, minus unset_env and the names in env, plus env.
std::vector<std::string> ChildEnv(const Command& cmd) {
  std::set<std::string> drop(cmd.unset_env.begin(), cmd.unset_env.end());
  for (const auto& [name, value] : cmd.env) drop.insert(name);
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!drop.contains(name)) out.push_back(entry);
  }
  // A name given twice in env takes its last value.
  std::set<std::string> seen;
  std::vector<std::string> added;
  // Walking backwards meets the last value of a name first: A=1, B=2, A=3 collects A=3 and B=2,
  // and the reversed insert below appends B=2, A=3.
  for (auto it = cmd.env.rbegin(); it != cmd.env.rend(); ++it) {
    if (seen.insert(it->first).second) added.push_back(it->first + "=" + it->second);
  }
  out.insert(out.end(), added.rbegin(), added.rend());
  return out;
}

// The pointers refer into the strings of `v`, which must stay alive and unchanged until the spawn
// call returns. The closing nullptr ends the array, as argv and envp require.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An exit with 3 gives code 3, a death by SIGKILL gives signal 9 with code still -1.
ExitStatus Decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

}  // namespace

std::unique_ptr<Child> Child::Start(const Command& cmd) {
  // Writing to a child that is gone must fail, not end the test process.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of every child. One that inherited the write end of
  // another's input would keep that input from ever reaching its end. The dup2 copies below do not
  // carry the flag, so the child keeps 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The directory changes before the program is executed, so a relative `cmd.path` is looked up
  // from `cwd`.
  if (!cmd.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd.c_str());

  // The child starts with no blocked signals and default actions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and SIGPIPE is ignored above; the child would
  // inherit that without this reset.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s{cmd.path};
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env_s = ChildEnv(cmd);
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child's ends must be closed here: while this process held the write ends, the readers
  // would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    ADD_FAILURE() << "spawn " << cmd.path << ": " << strerror(rc);
    return nullptr;
  }

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->stdin_fd_ = in[1];
  // The threads keep a raw pointer to the child, which stays valid because the object sits on the
  // heap, cannot be copied and joins both threads in its destructor.
  child->out_reader_ = std::thread([c = child.get(), fd = out[0]] { c->ReadLoop(fd, &c->out_); });
  child->err_reader_ = std::thread([c = child.get(), fd = err[0]] { c->ReadLoop(fd, &c->err_); });
  return child;
}

void Child::ReadLoop(int fd, std::string* into) {
  char buf[4096];
  while (!stop_readers_) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit lets the loop notice `stop_readers_` even when no output arrives.
    int ready = poll(&p, 1, 50);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    into->append(buf, size_t(n));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  ++readers_done_;
  cv_.notify_all();
}

void Child::JoinReaders() {
  // Output still in the pipes is read to its end; a descendant that keeps a
  // pipe open cannot hold the test for longer than the bound.
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return readers_done_ == 2; });
  }
  // The lock is released by now, as a reader needs it to count itself done. Usually both have
  // finished already; the flag ends one whose pipe is still held open.
  stop_readers_ = true;
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

Child::~Child() {
  CloseStdin();
  // Once reaped, the pid may belong to another process, so it is killed and waited for only while
  // no status is stored.
  if (!status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  JoinReaders();
  // No reader runs any more, so the buffers can be passed without the lock.
  if (on_destroy_) on_destroy_(out_, err_);
}

void Child::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

void Child::WriteStdin(const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0 && stdin_fd_ >= 0) {
    ssize_t n = write(stdin_fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A pipe may take only part of the data; the loop goes on with the rest.
    p += n;
    left -= size_t(n);
  }
}

void Child::CloseStdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // Marking it closed makes a second call harmless and keeps a reused descriptor number from being
  // closed by mistake.
  stdin_fd_ = -1;
}

std::optional<ExitStatus> Child::Wait(std::chrono::milliseconds bound) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    int status = 0;
    // waitpid has no time limit of its own, so it is polled every 5 ms. It comes before the
    // deadline check, so even a bound of 0 looks once.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = Decode(status);
      JoinReaders();  // the pipes close with the child: all output is in
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Child::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Child::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool Child::WaitForOutput(const std::function<bool(const std::string&, const std::string&)>& pred,
                          std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  // `pred` runs with `mu_` held: it must use its arguments and not call Stdout or Stderr, which
  // lock the same mutex. It is tried at once, then whenever a reader notifies.
  return cv_.wait_for(lock, bound, [&] { return pred(out_, err_); });
}

bool Child::WaitForStderr(const std::string& text, std::chrono::milliseconds bound) {
  return WaitForOutput([&](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; },
                       bound);
}

ExitStatus Terminate(Child& child, std::chrono::milliseconds bound) {
  child.Signal(SIGTERM);
  auto st = child.Wait(bound);
  EXPECT_TRUE(st.has_value()) << "the child did not end after SIGTERM";
  // A child that outlives the bound yields the default status: not exited, code -1, signal 0.
  return st.value_or(ExitStatus{});
}

RunResult Run(const Command& cmd, std::chrono::milliseconds bound, const std::string& input) {
  RunResult result;
  auto child = Child::Start(cmd);
  if (!child) return result;
  if (!input.empty()) child->WriteStdin(input);
  // Closing the input gives the child end of file; a command that reads to the end, such as cat,
  // would otherwise run into the bound.
  child->CloseStdin();
  auto status = child->Wait(bound);
  if (!status) {
    result.timed_out = true;
    child->Signal(SIGKILL);
    // The second wait reaps the killed child and collects what it wrote before the bound.
    status = child->Wait(std::chrono::seconds(10));
  }
  if (status) result.status = *status;
  result.out = child->Stdout();
  result.err = child->Stderr();
  return result;
}

}  // namespace mirn::testsupport
