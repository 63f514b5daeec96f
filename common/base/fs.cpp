/*
 * Directory creation recurses to the nearest existing ancestor and makes the missing levels on the
 * way back. Reading opens a file, loops until end of file in a growing string, and reports
 * failures as FileError records whose text leaves out the path.
 */
#include "common/base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

}  // namespace mirn::base
