/*
 * Changes the process-wide environment and restores it: each change first records the old value,
 * and the destructor replays the records.
 */
#include "tests/support/env.hpp"

#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace mirn::testsupport {

std::string Host() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so the oldest record wins: an unset A, set to 1 and then 2, goes back to 1 and
  // then to unset.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Remember(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  unsetenv(name.c_str());
}

void ScopedEnv::UnsetPrefix(const std::string& prefix) {
  // Names are collected first, because unsetting changes the array being walked.
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind(prefix, 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const std::string& n : names) Unset(n);
}

}  // namespace mirn::testsupport
