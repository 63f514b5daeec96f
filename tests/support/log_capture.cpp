/*
 * Points the process-wide logger at an append-only file and answers each question by reading that
 * file again from the start. Nothing is cached, so a call sees what was written up to then, and
 * WaitFor reads and parses the whole file about every 10 ms.
 */
#include "tests/support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "common/logging/logging.hpp"

namespace mirn::testsupport {

LogCapture::LogCapture(const std::string& level) : path_(dir_ / "log.jsonl") {
  fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  logging::Setup(level, fd_);
}

LogCapture::~LogCapture() {
  // The logger must leave fd_ before it is closed, or a line logged in between would go to a
  // closed or reused descriptor.
  logging::Setup("info", -1);
  if (fd_ >= 0) close(fd_);
}

std::string LogCapture::Raw() const { return ReadFile(path_); }

std::vector<nlohmann::json> LogCapture::Lines() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(Raw());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    out.push_back(j.is_discarded() ? nlohmann::json(line) : j);
  }
  return out;
}

std::vector<nlohmann::json> LogCapture::WithMessage(const std::string& message) const {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& j : Lines()) {
    // Lines turns text that is not JSON into a string, on which value() would throw.
    if (j.is_object() && j.value("message", "") == message) out.push_back(std::move(j));
  }
  return out;
}

bool LogCapture::WaitFor(const std::string& message, size_t n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (WithMessage(message).size() >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace mirn::testsupport
