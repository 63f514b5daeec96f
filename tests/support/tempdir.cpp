/*
 * Gives tests scratch directories, whole-file reads and writes, permission checks and a port
 * number. Setup that fails in TempDir or WriteFile aborts the process, while ReadFile and ModeOf
 * report failure through an empty or zero result.
 */
#include "tests/support/tempdir.hpp"

#include "tests/support/listen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mirn::testsupport {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/mirn-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `templ` then holds the real directory name.
  if (!mkdtemp(templ.data())) std::abort();
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have removed its own access to the directory, which would block the removal. The
  // error codes keep this destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) std::abort();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

int FreePort() {
  LoopbackListener l = ListenLoopback();
  close(l.fd);
  return l.port;
}

}  // namespace mirn::testsupport
