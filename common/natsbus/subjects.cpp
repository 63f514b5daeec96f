/*
 * Builds the bus subjects and consumer name of a bridge and takes received subjects apart again.
 * The builders don't check their tokens: a dot inside an argument would shift the later ones, so a
 * bridge name should pass ValidBridgeID first.
 */
#include "common/natsbus/subjects.hpp"

#include <vector>

namespace mirn::natsbus {

namespace {

// An empty token after the first still gets its dot, so an empty user gives "mirn.acp..discover".
std::string Join(std::initializer_list<std::string_view> tokens) {
  std::string out;
  for (std::string_view t : tokens) {
    if (!out.empty()) out.push_back('.');
    out.append(t);
  }
  return out;
}

}  // namespace

std::string InputSubject(std::string_view user, std::string_view bridge) {
  return Join({"mirn", "acp", user, bridge, "*", "input"});
}

std::string ResultSubject(std::string_view user, std::string_view bridge, std::string_view conversation) {
  return Join({"mirn", "acp", user, bridge, conversation, "result"});
}

std::string PingSubject(std::string_view user, std::string_view bridge) {
  return Join({"mirn", "acp", user, bridge, "ping"});
}

std::string DiscoverSubject(std::string_view user) { return Join({"mirn", "acp", user, "discover"}); }

std::vector<std::string> DurableSubjects(std::string_view user, std::string_view bridge) {
  return {ResultSubject(user, bridge, "*"), InputSubject(user, bridge)};
}

std::string DurableConsumerName(std::string_view user, std::string_view bridge) {
  return "mirn-acp-" + std::string(user) + "-" + std::string(bridge);
}

ParsedSubject ParseACPSubject(std::string_view subject, std::string_view family) {
  std::vector<std::string_view> tokens;
  size_t start = 0;
  while (true) {
    size_t dot = subject.find('.', start);
    tokens.push_back(subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // Seven tokens already rule the subject out, so a long one isn't split to its end. A trailing
    // dot counts as an empty last token.
    if (dot == std::string_view::npos || tokens.size() > 6) break;
    start = dot + 1;
  }
  if (tokens.size() != 6 || tokens[0] != "mirn" || tokens[1] != "acp" || tokens[5] != family || tokens[2].empty() ||
      tokens[3].empty() || tokens[4].empty()) {
    return {};
  }
  // Copies the views, so the result may outlive subject.
  return ParsedSubject{std::string(tokens[2]), std::string(tokens[3]), std::string(tokens[4]), true};
}

bool ValidBridgeID(std::string_view id) {
  return !id.empty() && id.find_first_of(". \t\r\n*>") == std::string_view::npos;
}

}  // namespace mirn::natsbus
