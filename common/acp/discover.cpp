/*
 * Encodes and decodes the discovery request and the extended answer. The answer is one flat
 * object: the BridgeInfo encoder writes its members first, and the protocol 2 members are added
 * before the closing brace. Decoding mirrors this by reading the same text twice, once as
 * BridgeInfo and once for the additions. A request that can't be read counts as protocol 0 instead
 * of an error.
 */
#include "common/acp/discover.hpp"

#include <nlohmann/json.hpp>

#include "common/acp/flat_reader.hpp"
#include "common/acp/json_parts.hpp"
#include "common/base/text.hpp"

namespace mirn::acp {

using nlohmann::json;
using namespace parts;

void AppendJSON(std::string& out, const DiscoverRequest& v) {
  bool first = true;
  out.push_back('{');
  IntOmitZero(out, first, "protocol", v.Protocol);
  out.push_back('}');
}

DiscoverRequest ReadDiscoverRequest(std::string_view body) {
  DiscoverRequest out;
  // The reset is needed because ReadFlatObject can store a value and still fail:
  // {"protocol":2,"protocol":3} stores 3 before the repeated member is reported.
  if (!ReadFlatObject(body, "DiscoverRequest", {{"protocol", &out.Protocol}})) out.Protocol = 0;
  return out;
}

void AppendJSON(std::string& out, const ExtendedBridgeInfo& v) {
  // Today's answer, then the members of protocol 2 inside the same object.
  AppendJSON(out, v.Bridge);
  out.pop_back();  // the '}'
  // False because the bridge members already stand in the object, so the next one needs a comma
  // before it.
  bool first = false;
  Int(out, first, "protocol", v.Protocol);
  ListOmitEmpty(out, first, "extensions", v.Extensions,
                [](std::string& o, const std::string& e) { base::AppendJSONString(o, e); });
  // The name decides for the whole group: without it, a title or version is not written either.
  if (!v.Agent.Name.empty()) {
    Key(out, first, "agent_info");
    bool f = true;
    out.push_back('{');
    Str(out, f, "name", v.Agent.Name);
    StrOmitEmpty(out, f, "title", v.Agent.Title);
    StrOmitEmpty(out, f, "version", v.Agent.Version);
    out.push_back('}');
  }
  Key(out, first, "prompt_capabilities");
  bool p = true;
  out.push_back('{');
  // Capabilities are written when false too, so both capability objects have the same members in
  // each answer.
  Bool(out, p, "image", v.Prompt.Image);
  Bool(out, p, "audio", v.Prompt.Audio);
  Bool(out, p, "embedded_context", v.Prompt.EmbeddedContext);
  out.push_back('}');
  Key(out, first, "session_capabilities");
  bool s = true;
  out.push_back('{');
  Bool(out, s, "load", v.Session.Load);
  Bool(out, s, "list", v.Session.List);
  Bool(out, s, "resume", v.Session.Resume);
  Bool(out, s, "close", v.Session.Close);
  out.push_back('}');
  out.push_back('}');
}

base::Status FromJSON(std::string_view text, ExtendedBridgeInfo& out) {
  MIRN_ACP_TRY(FromJSON(text, out.Bridge));
  auto doc = ParseDocument(text);
  if (!doc) return base::Fail(doc.error());
  auto obj = AsObject(*doc, "ExtendedBridgeInfo");
  if (!obj) return base::Fail(obj.error());
  const json* o = *obj;
  // Both fields have non-empty defaults in a new object. Without the reset, an answer lacking
  // these members would seem to announce protocol 2 and all three extensions.
  out.Protocol = 0;
  out.Extensions.clear();
  MIRN_ACP_TRY(GetInt(o, "protocol", out.Protocol));
  MIRN_ACP_TRY(GetStringList(o, "extensions", out.Extensions));
  // This group and the two below are not cleared first: when one is absent, out keeps what it
  // held.
  if (const json* a = Find(o, "agent_info")) {
    auto agent = AsObject(*a, "AgentInfo");
    if (!agent) return base::Fail(agent.error());
    MIRN_ACP_TRY(GetString(*agent, "name", out.Agent.Name));
    MIRN_ACP_TRY(GetString(*agent, "title", out.Agent.Title));
    MIRN_ACP_TRY(GetString(*agent, "version", out.Agent.Version));
  }
  if (const json* c = Find(o, "prompt_capabilities")) {
    auto caps = AsObject(*c, "PromptCapabilities");
    if (!caps) return base::Fail(caps.error());
    MIRN_ACP_TRY(GetBool(*caps, "image", out.Prompt.Image));
    MIRN_ACP_TRY(GetBool(*caps, "audio", out.Prompt.Audio));
    MIRN_ACP_TRY(GetBool(*caps, "embedded_context", out.Prompt.EmbeddedContext));
  }
  if (const json* c = Find(o, "session_capabilities")) {
    auto caps = AsObject(*c, "SessionCapabilities");
    if (!caps) return base::Fail(caps.error());
    MIRN_ACP_TRY(GetBool(*caps, "load", out.Session.Load));
    MIRN_ACP_TRY(GetBool(*caps, "list", out.Session.List));
    MIRN_ACP_TRY(GetBool(*caps, "resume", out.Session.Resume));
    MIRN_ACP_TRY(GetBool(*caps, "close", out.Session.Close));
  }
  return {};
}

}  // namespace mirn::acp
