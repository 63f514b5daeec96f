// The lock that every process of the user holds while it refreshes the
// tokens of one session file, so that two bridges sharing the file never
// spend the same single-use refresh token twice. It is an flock(2) on the
// file "config.json.lock" beside the session file (beside a symbolic link's
// target, so that every path to one file shares one lock). The kernel drops
// it when its holder ends, so a killed process leaves no stale lock.
#pragma once

#include <chrono>
#include <string>

#include "common/base/context.hpp"
#include "common/base/error.hpp"

namespace mirn::usersession {

// The lock file of the session file at `session_path`.
std::string SessionLockPath(const std::string& session_path);

class SessionLock {
 public:
  // Takes the lock, waiting while another process holds it, at most
  // `bound` and never past the end of `ctx`. Errors: the context's; "the
  // session file lock <path> is held by another process for more than
  // 60s"; "<path> is not a regular file"; a failing system call.
  static base::Result<SessionLock> Acquire(const base::Context& ctx, const std::string& session_path,
                                           std::chrono::milliseconds bound);

  SessionLock(SessionLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SessionLock& operator=(SessionLock&& other) noexcept;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  // Releases the lock.
  ~SessionLock();

 private:
  explicit SessionLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace mirn::usersession
