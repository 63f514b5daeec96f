/*
 * Parses the agent's log line by line into JSON objects and picks the method names from them.
 */
#include "tests/support/test_agent.hpp"

#include <sstream>

#include "tests/support/tempdir.hpp"

namespace mirn::testsupport {

std::vector<nlohmann::json> AgentTraffic(const std::string& log_path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(ReadFile(log_path));
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a malformed or half-written line yields a discarded value, which
    // is not an object and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::string> AgentMethods(const std::string& log_path) {
  std::vector<std::string> out;
  for (const auto& m : AgentTraffic(log_path)) out.push_back(m.value("method", ""));
  return out;
}

}  // namespace mirn::testsupport
