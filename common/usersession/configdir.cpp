/*
 * Picks the configuration directory by taking the first non-empty source in a fixed order, without
 * touching the disk, and separately checks an existing directory's owner and mode.
 */
#include "common/usersession/configdir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/base/fs.hpp"
#include "common/base/path.hpp"

namespace mirn::usersession {

namespace {

// An unset variable and an empty one both give "", so callers need only test for empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

base::Result<std::string> defaultDir() {
  std::string dir = Env("XDG_CONFIG_HOME");
  if (dir.empty()) {
    std::string home = Env("HOME");
    if (home.empty()) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    dir = home + "/.config";
  } else if (dir[0] != '/') {
    // A relative value is an error even when $HOME is set; it does not fall back to ~/.config.
    return base::Fail("path in $XDG_CONFIG_HOME is relative");
  }
  return base::JoinPath(dir, "mirn");
}

base::Result<std::string> ResolveDir(const std::string& override_dir) {
  // Returned as given, neither cleaned nor made absolute, and without "mirn" appended.
  if (!override_dir.empty()) return override_dir;
  std::string env = Env("MIRN_CONFIG_DIR");
  if (!env.empty()) return env;
  return defaultDir();
}

base::Status CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(base::Wrap(base::ErrnoError(errno), "stat " + dir));
  }
  return base::CheckOthersCannotWrite("directory " + dir, dir, st);
}

std::string DefaultDirHint() {
  auto dir = defaultDir();
  if (dir) return *dir;
  return "$XDG_CONFIG_HOME/mirn";
}

}  // namespace mirn::usersession
