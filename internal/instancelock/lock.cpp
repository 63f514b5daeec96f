/*
 * Keeps two processes from serving one profile at the same time, with an exclusive flock on a file
 * named after the profile. Acquire creates the directory, opens the file, locks it without waiting
 * and only then writes the process id, so a refused attempt leaves the holder's id in place. The
 * flock belongs to the open descriptor, which Lock owns and closes.
 */
#include "internal/instancelock/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/fs.hpp"
#include "common/base/path.hpp"
#include "common/base/text.hpp"

namespace mirn::instancelock {

namespace {

// Opens without O_TRUNC, since the file may belong to a holder. O_CLOEXEC keeps programs started
// later from inheriting the descriptor and with it the lock.
int OpenFile(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int TryLock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// The owner may read and write the file (the condition for the second attempt).
bool OwnerMayReadWrite(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (st.st_mode & S_IRUSR) && (st.st_mode & S_IWUSR);
}

// Call only with the lock held, as it empties the file. It uses a second descriptor because the
// locked one is normally read-only; closing it leaves the flock, which is tied to the other open.
base::Status WritePid(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::ErrnoError(errno));
  std::string text = std::to_string(::getpid()) + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError(err));
    }
    p += n;
    left -= size_t(n);
  }
  if (::close(fd) != 0) return base::Fail(base::ErrnoError(errno));
  return {};
}

}  // namespace

// The source gives up its descriptor, or its destructor would release the lock.
Lock::Lock(Lock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void Lock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

base::Result<Lock> Acquire(const std::string& config_dir, const std::string& profile) {
  std::string dir = base::JoinPath(config_dir, "var");
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(base::Wrap(st.error(), "create " + dir));
  std::string path = base::JoinPath(dir, "mirn-acp-" + profile + ".lock");

  int fd = OpenFile(path, O_RDONLY);
  if (fd < 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "lock " + path));
  int err = TryLock(fd);
  if ((err == EIO || err == EBADF) && OwnerMayReadWrite(fd)) {
    // Some file systems emulate flock and refuse it on a read-only descriptor.
    ::close(fd);
    fd = OpenFile(path, O_RDWR);
    if (fd < 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "lock " + path));
    err = TryLock(fd);
  }
  if (err == EWOULDBLOCK) {
    ::close(fd);
    return base::Fail("another mirn-acp is already serving profile " + base::Quote(profile) + " (lock held on " + path +
                      "); stop it first, or use a different profile");
  }
  if (err != 0) {
    ::close(fd);
    return base::Fail(base::Wrap(base::ErrnoError(err), "lock " + path));
  }
  // From here the descriptor belongs to `lock`.
  Lock lock(fd, path);
  if (auto st = WritePid(path); !st) {
    lock.Release();
    return base::Fail(base::Wrap(st.error(), "write " + path));
  }
  return lock;
}

}  // namespace mirn::instancelock
