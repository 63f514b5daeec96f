// The bus subjects of a bridge, and the parser for inbound ones.
//
//   input     mirn.acp.<user>.<bridge>.<conversation>.input   (platform → bridge)
//   result    mirn.acp.<user>.<bridge>.<conversation>.result  (bridge → platform)
//   ping      mirn.acp.<user>.<bridge>.ping                   (request-reply)
//   discover  mirn.acp.<user>.discover                        (request-reply)
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirn::natsbus {

// The input subscription of a bridge: every conversation at once.
std::string InputSubject(std::string_view user, std::string_view bridge);
std::string ResultSubject(std::string_view user, std::string_view bridge, std::string_view conversation);
std::string PingSubject(std::string_view user, std::string_view bridge);
std::string DiscoverSubject(std::string_view user);

// The subjects a durable bridge needs its stream to capture: the result
// subjects of all its conversations and its input subject.
std::vector<std::string> DurableSubjects(std::string_view user, std::string_view bridge);

// The name of a durable bridge's input consumer.
std::string DurableConsumerName(std::string_view user, std::string_view bridge);

struct ParsedSubject {
  std::string UserID;
  std::string BridgeID;
  std::string ConversationID;
  bool ok = false;
};

// Splits a concrete input or result subject; ok is false unless it has six
// tokens "mirn", "acp", user, bridge, conversation, `family`, the middle three
// non-empty.
ParsedSubject ParseACPSubject(std::string_view subject, std::string_view family);

// Whether `id` can be the bridge token: non-empty, none of . space \t \r \n * >.
bool ValidBridgeID(std::string_view id);

}  // namespace mirn::natsbus
