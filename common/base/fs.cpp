#include "common/base/fs.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/base/path.hpp"

namespace mirn::base {

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Wrap(ErrnoError(ENOTDIR), "mkdir " + dir));
  }
  std::string parent = DirName(dir);
  if (parent != CleanPath(dir) && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Wrap(ErrnoError(err), "mkdir " + dir));
  }
  return {};
}

}  // namespace mirn::base
