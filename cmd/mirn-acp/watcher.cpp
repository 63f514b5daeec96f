/*
 * Writes a failure to standard error only when that is a terminal or the systemd journal.
 */
#include "cmd/mirn-acp/watcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace mirn::cmd {

bool stderrIsWatched() {
  if (::isatty(STDERR_FILENO) == 1) return true;
  const char* journal = std::getenv("JOURNAL_STREAM");
  if (journal == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(journal, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  // The variable is inherited by child processes even when their standard error is redirected, so
  // its presence alone proves nothing; device and inode must match the open descriptor.
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string failureLine(const base::Error& err, const std::string& log_path) {
  std::string line = "mirn-acp: ";
  // Control bytes become blanks, so "a\nb" is shown as "a b"; bytes from 0x80 up pass through,
  // which keeps UTF-8 text whole.
  for (char c : err.message()) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  line += " (log: " + log_path + ")\n";
  return line;
}

void tellWatcher(const base::Error& err, const std::string& log_path) {
  if (!stderrIsWatched()) return;
  const std::string line = failureLine(err, log_path);
  // One write; nothing to do if it fails.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace mirn::cmd
