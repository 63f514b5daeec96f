// A temporary directory removed with everything in it when the value dies.
#pragma once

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

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

}  // namespace mirn::testsupport
