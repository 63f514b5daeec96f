// Sends the process-wide logger's lines to a temporary file for the life of
// the value, so a test can read what was logged. Create it before the code
// under test starts threads that log; standard error is restored at the end.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/tempdir.hpp"

namespace mirn::testsupport {

class LogCapture {
 public:
  explicit LogCapture(const std::string& level = "info");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written so far, parsed; a line that is not JSON becomes a
  // string value.
  std::vector<nlohmann::json> Lines() const;
  // The lines whose "message" is `message`.
  std::vector<nlohmann::json> WithMessage(const std::string& message) const;
  // Waits until at least `n` lines carry `message`, at most `limit`.
  bool WaitFor(const std::string& message, size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::string Raw() const;

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace mirn::testsupport
