// Checks that what the bridge wrote (its log file, standard output and
// standard error) holds no secret: no token the test wrote or the identity
// provider stand-in issued, and no Authorization header value (one whose
// credential reads "[redacted]" is masked, and passes).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirn::testsupport {

class SecretWatch {
 public:
  // Remembers a token that must never be shown, in any of its spellings:
  // raw, JSON-escaped (also with "\/" for '/', and twice, as a log line
  // holds a quoted text) and percent-encoded (either case, also as a form).
  // Find names the spelling it found.
  void Add(const std::string& token);
  // The secrets found in `text`, each named once.
  std::vector<std::string> Find(std::string_view text) const;
  // Adds a test failure naming `where` for every secret in `text`.
  void Check(std::string_view where, std::string_view text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> tokens_;  // guarded by mu_
};

}  // namespace mirn::testsupport
