#include "common/base/system.hpp"

#include <pthread.h>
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

void NameThisThread(const char* name) {
  char cut[16] = {};
  for (size_t i = 0; i < sizeof cut - 1 && name[i] != '\0'; ++i) cut[i] = name[i];
  (void)pthread_setname_np(pthread_self(), cut);
}

}  // namespace mirn::base
