// Decodes a bus message as the bridge does: the envelope, then the payload
// its type names, then encodes what it decoded again.
#include <cstdint>
#include <string_view>

#include "common/acp/types.hpp"

using namespace mirn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  acp::Envelope env;
  if (!acp::FromJSON(text, env)) return 0;
  (void)acp::ToJSON(env);
  if (auto p = acp::DecodePayload<acp::PromptPayload>(env)) (void)acp::ToJSON(*p);
  if (auto p = acp::DecodePayload<acp::PermissionResponsePayload>(env)) (void)acp::ToJSON(*p);
  if (auto p = acp::DecodePayload<acp::UpdatePayload>(env)) (void)acp::ToJSON(*p);
  if (auto p = acp::DecodePayload<acp::ResultPayload>(env)) (void)acp::ToJSON(*p);
  if (auto p = acp::DecodePayload<acp::SessionStartedPayload>(env)) (void)acp::ToJSON(*p);
  if (auto p = acp::DecodePayload<acp::PermissionRequestPayload>(env)) (void)acp::ToJSON(*p);
  // The payload text on its own, as a subscriber of results decodes it.
  acp::BridgeInfo info;
  if (acp::FromJSON(text, info)) (void)acp::ToJSON(info);
  return 0;
}
