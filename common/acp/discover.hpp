// The discovery request and the extended discovery answer of protocol 2:
// what the bridge and its agent can do, so a client knows what to offer.
// A request without "protocol" gets today's BridgeInfo (types.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/acp/types.hpp"
#include "common/base/error.hpp"

namespace mirn::acp {

// The body of a discovery request.
struct DiscoverRequest {
  int64_t Protocol = 0;
};

// The agent's own name and version from its initialize answer.
struct AgentInfo {
  std::string Name{};
  std::string Title{};
  std::string Version{};
};

// What a prompt may carry besides text and resource links.
struct PromptCapabilities {
  bool Image = false;
  bool Audio = false;
  bool EmbeddedContext = false;
};

// Which session methods the agent offers.
struct SessionCapabilities {
  bool Load = false;
  bool List = false;
  bool Resume = false;
  bool Close = false;
};

// The extensions the bridge speaks, as the answer lists them.
inline constexpr std::string_view kExtensionUpdates = "updates";
inline constexpr std::string_view kExtensionControl = "control";
inline constexpr std::string_view kExtensionAttachments = "attachments";

struct ExtendedBridgeInfo {
  BridgeInfo Bridge{};
  int64_t Protocol = kProtocolExtended;
  std::vector<std::string> Extensions{std::string(kExtensionUpdates), std::string(kExtensionControl),
                                      std::string(kExtensionAttachments)};
  AgentInfo Agent{};  // left out when the agent gave no name
  PromptCapabilities Prompt{};
  SessionCapabilities Session{};
};

void AppendJSON(std::string& out, const DiscoverRequest& v);
void AppendJSON(std::string& out, const ExtendedBridgeInfo& v);

// Reads a request body: its "protocol" member when the body is a JSON
// object holding an integer there; protocol 0 for any other body (empty,
// not JSON, no such member), which asks for today's answer.
DiscoverRequest ReadDiscoverRequest(std::string_view body);

base::Status FromJSON(std::string_view json, ExtendedBridgeInfo& out);

}  // namespace mirn::acp
