// What the SDK-built test agent (tests/agent/agent.mjs) recorded in the file
// named by its ACP_TEST_LOG variable: one JSON line per message it received
// that has a method.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace mirn::testsupport {

// Every recorded message ({"method","params"}), in arrival order; lines that
// are not JSON objects are skipped.
std::vector<nlohmann::json> AgentTraffic(const std::string& log_path);
// Only their methods.
std::vector<std::string> AgentMethods(const std::string& log_path);

}  // namespace mirn::testsupport
