// A temporary directory removed with everything in it when the value dies.
#pragma once

#include <sys/types.h>

#include <string>

namespace mirn::testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `name`.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes a whole file, replacing it; aborts the test process on failure.
void WriteFile(const std::string& path, const std::string& content);

// The permission bits of a file (07777 of its mode), 0 when it is missing.
mode_t ModeOf(const std::string& path);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago. Another
// process may take it at any time: for a server let the server pick its own
// port, and for "nothing listens here" hold a RefusingPort (listen.hpp).
int FreePort();

}  // namespace mirn::testsupport
