// Environment changes for one test, undone when the value dies, and the
// machine's host name.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mirn::testsupport {

// The machine's host name, as the bridge reads it.
std::string Host();

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);
  // Unsets every variable whose name starts with `prefix`.
  void UnsetPrefix(const std::string& prefix);

 private:
  void Remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace mirn::testsupport
