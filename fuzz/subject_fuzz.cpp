// Parses an inbound subject and checks that whatever parses builds back to
// the same subject.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/natsbus/subjects.hpp"

using namespace mirn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view subject(reinterpret_cast<const char*>(data), size);
  (void)natsbus::ValidBridgeID(subject);
  // Both families are tried on every input, and a subject that parses as neither passes without a
  // check.
  for (std::string_view family : {"input", "result"}) {
    auto p = natsbus::ParseACPSubject(subject, family);
    if (!p.ok) continue;
    if (p.UserID.empty() || p.BridgeID.empty() || p.ConversationID.empty()) std::abort();
    // User u, bridge b and conversation c give "mirn.acp.u.b.c.input" here. Comparing the whole
    // string with the input catches a byte the parser dropped or changed.
    std::string again = family == "input"
                            ? "mirn.acp." + p.UserID + "." + p.BridgeID + "." + p.ConversationID + ".input"
                            : natsbus::ResultSubject(p.UserID, p.BridgeID, p.ConversationID);
    if (again != subject) std::abort();
  }
  return 0;
}
