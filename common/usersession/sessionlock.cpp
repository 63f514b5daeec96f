#include "common/usersession/sessionlock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/base/fs.hpp"
#include "common/base/path.hpp"
#include "common/usersession/config.hpp"

namespace mirn::usersession {

namespace {

// How often a held lock is tried again: soon at first (a refresh takes a
// fraction of a second), then less often.
constexpr std::chrono::milliseconds kFirstRetry{5};
constexpr std::chrono::milliseconds kMaxRetry{100};

}  // namespace

std::string SessionLockPath(const std::string& session_path) { return SaveTarget(session_path) + ".lock"; }

base::Result<SessionLock> SessionLock::Acquire(const base::Context& ctx, const std::string& session_path,
                                               std::chrono::milliseconds bound) {
  const std::string path = SessionLockPath(session_path);
  if (auto st = base::MkdirAll(base::DirName(path), 0700); !st) return base::Fail(st.error());
  // O_NOFOLLOW: a link in its place is refused, not followed; O_NONBLOCK: a
  // FIFO in its place does not stall the open.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  SessionLock lock(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(path + " is not a regular file");

  const auto deadline = base::Clock::now() + bound;
  auto wait = kFirstRetry;
  while (true) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::Fail(base::PathError("lock", path, errno));
    const auto now = base::Clock::now();
    if (now >= deadline) {
      const long long ms = bound.count();
      return base::Fail("the session file lock " + path + " is held by another process for more than " +
                        (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms"));
    }
    if (!base::Sleep(ctx, std::min<base::Clock::duration>(wait, deadline - now))) {
      return base::Fail(ctx.Err().value_or(base::ErrCanceled));
    }
    wait = std::min(wait * 2, kMaxRetry);
  }
}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SessionLock::~SessionLock() {
  // Closing the only descriptor of the open file releases the flock.
  if (fd_ >= 0) close(fd_);
}

}  // namespace mirn::usersession
