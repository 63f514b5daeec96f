/*
 * Turns SIGINT, SIGTERM and SIGHUP into the cancellation of a context. Start blocks the three
 * signals so that they stay pending for a signalfd, then starts a thread that polls it next to an
 * eventfd and cancels the context when a signal is read. Stop writes to the eventfd to end that
 * thread, and only after the join closes both descriptors and unblocks the signals.
 */
#include "cmd/mirn-acp/signals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/system.hpp"

namespace mirn::cmd {

namespace {

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // the terminal or the login session went away
  return set;
}

}  // namespace

base::Result<std::unique_ptr<ShutdownSignals>> ShutdownSignals::Start(const base::Context& parent) {
  sigset_t set = ShutdownSet();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return base::Fail(base::ErrnoError(rc));
  std::unique_ptr<ShutdownSignals> s(new ShutdownSignals());
  s->signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  // An early return destroys s, whose destructor runs Stop: an open descriptor is closed and the
  // signals are unblocked.
  if (s->signal_fd_ < 0) return base::Fail(base::ErrnoError(errno));
  s->wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (s->wake_fd_ < 0) return base::Fail(base::ErrnoError(errno));
  s->ctx_ = base::Context::WithCancel(parent);
  int sfd = s->signal_fd_;
  int wfd = s->wake_fd_;
  base::Context ctx = s->ctx_;
  s->waiter_ = std::thread([sfd, wfd, ctx] {
    base::NameThisThread("signals");
    pollfd fds[2] = {{sfd, POLLIN, 0}, {wfd, POLLIN, 0}};
    while (true) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at first, so Stop wins over a signal found by the same poll.
      if (fds[1].revents) return;
      if (fds[0].revents) {
        signalfd_siginfo info;
        // The read consumes the signal; left pending, it would make every later poll return at
        // once.
        if (read(sfd, &info, sizeof info) == ssize_t(sizeof info)) ctx.Cancel();
      }
    }
  });
  return s;
}

void ShutdownSignals::Stop() {
  if (waiter_.joinable()) {
    uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;
    waiter_.join();
  }
  if (signal_fd_ >= 0) close(signal_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  // A second Stop, such as the destructor's, then skips both closes.
  signal_fd_ = wake_fd_ = -1;
  // Default actions again: a signal from now on ends the process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  sigaction(SIGHUP, &dfl, nullptr);
  sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

ShutdownSignals::~ShutdownSignals() { Stop(); }

}  // namespace mirn::cmd
