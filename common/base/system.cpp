/*
 * Asks the system for the host name and sets the process's SIGPIPE action, once however often
 * requested.
 */
#include "common/base/system.hpp"

#include <unistd.h>

#include <csignal>
#include <mutex>

namespace mirn::base {

std::string HostName() {
  char buf[256] = {};
  // The last byte stays zero, ending a truncated name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

void IgnoreSIGPIPE() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace mirn::base
