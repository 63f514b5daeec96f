#include "common/base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/base/defer.hpp"

#include "common/base/path.hpp"

namespace mirn::base {

Error PathError(const char* op, const std::string& path, int errnum) {
  return Error::WithCause(std::string(op) + " " + path + ": " + ErrnoError(errnum).message(), ErrnoError(errnum));
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Wrap(ErrnoError(ENOTDIR), "mkdir " + dir));
  }
  std::string parent = DirName(dir);
  // Stops the recursion where a path has no further parent to make. For "a/b/c" with only "a"
  // present, "a/b" is made first, then "a/b/c".
  if (parent != CleanPath(dir) && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Wrap(ErrnoError(err), "mkdir " + dir));
  }
  return {};
}

namespace {

Error FileFailure(const char* op, int errnum) {
  return Error::Record(ErrnoError(errnum).message(), FileError{op, errnum});
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(FileFailure("open", errno));
  auto content = ReadAll(fd);
  ::close(fd);
  // Reached on success and failure alike, so the descriptor is closed either way; a read error
  // captured its errno before the close.
  return content;
}

Result<std::string> ReadAll(int fd, size_t size_hint) {
  // One byte more than the hint, so that a file of the hinted size ends
  // with the first read's successor returning 0 without a resize.
  std::string content(std::max<size_t>(size_hint + 1, 512), '\0');
  size_t used = 0;
  while (true) {
    // Growth keeps the read length above zero; a zero-length read would return 0 and pass for end
    // of file. With no hint the sizes run 512, 1024, 2048.
    if (used == content.size()) content.resize(content.size() * 2);
    ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileFailure("read", errno));
    }
    if (n == 0) break;
    used += size_t(n);
  }
  // Cuts off the unused zero bytes; an empty file gives an empty string.
  content.resize(used);
  return content;
}

std::string SizeText(size_t bytes) {
  if (bytes >= (size_t(1) << 20) && bytes % (size_t(1) << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, struct stat* st_out) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(FileFailure("open", errno));
  Defer close_fd([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(FileFailure("stat", errno));
  if (st_out) *st_out = st;
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
  const std::string too_large = path + " is larger than " + SizeText(max_bytes);
  if (uint64_t(st.st_size) > max_bytes) return Fail(too_large);
  std::string text(size_t(st.st_size) + 1, '\0');
  size_t used = 0;
  // The file may grow while it is read: never past the bound.
  while (used <= max_bytes) {
    if (used == text.size()) text.resize(std::min(text.size() * 2, max_bytes + 1));
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileFailure("read", errno));
    }
    if (n == 0) break;
    used += size_t(n);
  }
  if (used > max_bytes) return Fail(too_large);
  text.resize(used);
  return text;
}

Status CheckOthersCannotWrite(const std::string& subject, const std::string& path, const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Fail(subject + " belongs to user id " + std::to_string(st.st_uid) + ", not to you (" +
                std::to_string(::geteuid()) + "); it must be yours alone");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return Fail(subject + " is writable by other users (mode " + mode + "); run: chmod go-w " + path);
  }
  return {};
}

}  // namespace mirn::base
