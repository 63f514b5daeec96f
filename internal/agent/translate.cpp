/*
 * Turns the JSON an agent sends into the payloads and facts the rest of the program uses, without
 * keeping state between calls. A session update goes through one of two translators, chosen by the
 * context's `extended` flag, and may yield no payload, one, or an additional one for token usage.
 * The helpers throw on members of the wrong type, and the entry points that call them catch this:
 * updates and session lists become errors, while usage and modes in other answers are left out.
 * Agent capabilities are read with checks that don't throw, so one bad member doesn't spoil the
 * others.
 */
#include "internal/agent/translate.hpp"

#include <stdexcept>

#include "internal/agent/params.hpp"

namespace mirn::agent {

using nlohmann::json;

namespace {

// A member that must be a number when present; absent or null give 0.
int64_t OptNumber(const json& obj, const char* key) {
  const json* v = Member(obj, key);
  if (!v) return 0;
  // The check comes before the conversion so that the error names the member. Negative numbers
  // pass, and a fraction is cut off: 12.7 gives 12.
  if (!v->is_number()) throw std::invalid_argument(std::string(key) + " must be a number");
  return v->get<int64_t>();
}

// The text of a content block that is text; "" for any other block.
std::string BlockText(const json& update) {
  const json* content = Member(update, "content");
  if (!content || OptString(*content, "type") != "text") return {};
  return OptString(*content, "text");
}

// The token counts of an ACP usage record (inputTokens, ...) into `out`;
// whether it held any.
bool ReadTokens(const json& usage, acp::UpdatePayload& out) {
  // A record that is not an object is passed over without an error, but a count of the wrong type
  // inside an object throws.
  if (!usage.is_object()) return false;
  out.InputTokens = OptNumber(usage, "inputTokens");
  out.OutputTokens = OptNumber(usage, "outputTokens");
  out.CachedReadTokens = OptNumber(usage, "cachedReadTokens");
  out.CachedWriteTokens = OptNumber(usage, "cachedWriteTokens");
  out.ThoughtTokens = OptNumber(usage, "thoughtTokens");
  out.TotalTokens = OptNumber(usage, "totalTokens");
  // A record whose counts are all zero or absent reports false, so callers treat it like no record
  // at all.
  return out.InputTokens || out.OutputTokens || out.CachedReadTokens || out.CachedWriteTokens || out.ThoughtTokens ||
         out.TotalTokens;
}

// _meta.usage of an update or an answer, when the agent reports it there.
const json* MetaUsage(const json& obj) {
  // The pointer leads into `obj`, so it must not be used after that value is gone.
  const json* meta = Member(obj, "_meta");
  return meta ? Member(*meta, "usage") : nullptr;
}

// What a tool call shows, for protocol 2: diffs, text output, terminals and
// images (without their data). Other entries are left out.
std::vector<acp::ToolContent> ToolContents(const json& list) {
  std::vector<acp::ToolContent> out;
  // Checked because the loop would also accept an object, walking its values, or a single value,
  // taken as one element; neither would be noticed as malformed.
  if (!list.is_array()) throw std::invalid_argument("content must be a list");
  for (const json& entry : list) {
    const std::string type = OptString(entry, "type");
    if (type == "diff") {
      out.push_back({.Type = "diff",
                     .Path = OptString(entry, "path"),
                     .OldText = OptString(entry, "oldText"),
                     .NewText = OptString(entry, "newText")});
    } else if (type == "terminal") {
      out.push_back({.Type = "terminal", .TerminalID = OptString(entry, "terminalId")});
    } else if (type == "content") {
      const json* block = Member(entry, "content");
      // An entry without its inner block is skipped, and so is a block that is neither text nor
      // image; the rest of the list is still read.
      if (!block) continue;
      const std::string kind = OptString(*block, "type");
      if (kind == "text") out.push_back({.Type = "text", .Text = OptString(*block, "text")});
      if (kind == "image") out.push_back({.Type = "image", .MimeType = OptString(*block, "mimeType")});
    }
  }
  return out;
}

std::vector<acp::ToolLocation> ToolLocations(const json& list) {
  std::vector<acp::ToolLocation> out;
  if (!list.is_array()) throw std::invalid_argument("locations must be a list");
  for (const json& loc : list) {
    acp::ToolLocation l{.Path = OptString(loc, "path")};
    // Set only when the agent gave a line, so a location without one keeps the field's initial
    // value and is not given a 0 here.
    if (Member(loc, "line")) l.Line = OptNumber(loc, "line");
    out.push_back(std::move(l));
  }
  return out;
}

// The members a tool call and its updates add in protocol 2.
void ToolDetails(const json& update, acp::UpdatePayload& out) {
  out.Status = OptString(update, "status");
  out.ToolKind = OptString(update, "kind");
  if (const json* locations = Member(update, "locations")) out.Locations = ToolLocations(*locations);
  if (const json* content = Member(update, "content")) out.Content = ToolContents(*content);
  // Raw input and output may have any JSON shape, so they are carried on as text and not taken
  // apart.
  if (const json* raw = Member(update, "rawInput")) out.RawInput = CompactJSON(*raw);
  if (const json* raw = Member(update, "rawOutput")) out.RawOutput = CompactJSON(*raw);
}

std::vector<acp::SessionMode> Modes(const json& list) {
  std::vector<acp::SessionMode> out;
  if (!list.is_array()) throw std::invalid_argument("availableModes must be a list");
  for (const json& m : list) {
    out.push_back({OptString(m, "id"), OptString(m, "name"), OptString(m, "description")});
  }
  return out;
}

// Protocol 1: the four kinds of today, with their members of today.
void TranslateToday(const std::string& kind, const json& update, std::vector<acp::UpdatePayload>& out) {
  if (kind == "agent_message_chunk") {
    std::string text = BlockText(update);
    // Empty text, which is also what a block of another type gives, produces no payload.
    if (!text.empty()) out.push_back({.Kind = std::string(acp::KindMessageChunk), .Text = std::move(text)});
  } else if (kind == "tool_call") {
    out.push_back({.Kind = std::string(acp::KindToolStart),
                   .ToolCallID = OptString(update, "toolCallId"),
                   .Title = OptString(update, "title"),
                   .ToolKind = OptString(update, "kind")});
  } else if (kind == "tool_call_update") {
    std::string status = OptString(update, "status");
    // An update that doesn't finish the call, such as one with status in_progress, yields nothing
    // in this protocol, whereas the extended translator reports it as progress.
    if (status != "completed" && status != "failed") return;
    out.push_back({.Kind = std::string(acp::KindToolEnd),
                   .ToolCallID = OptString(update, "toolCallId"),
                   .Title = OptString(update, "title"),
                   .Status = std::move(status)});
  } else if (kind == "usage_update") {
    acp::UpdatePayload u{.Kind = std::string(acp::KindUsage)};
    // No type check of its own: a string here makes get throw, and TranslateUpdate turns that into
    // its error.
    if (const json* used = Member(update, "used")) u.ContextUsed = used->get<int64_t>();
    if (const json* size = Member(update, "size")) u.ContextSize = size->get<int64_t>();
    if (const json* cost = Member(update, "cost")) {
      if (const json* amount = Member(*cost, "amount")) u.CostUSD = amount->get<double>();
    }
    out.push_back(std::move(u));
  }
}

// Protocol 2: every kind the platform can show.
void TranslateExtended(const std::string& kind, const json& update, const UpdateContext& ctx,
                       std::vector<acp::UpdatePayload>& out) {
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk" || kind == "user_message_chunk") {
    std::string text = BlockText(update);
    if (text.empty()) return;
    const acp::UpdateKind k = kind == "agent_message_chunk"   ? acp::KindMessageChunk
                              : kind == "agent_thought_chunk" ? acp::KindThoughtChunk
                                                              : acp::KindUserChunk;
    out.push_back({.Kind = std::string(k), .Text = std::move(text)});
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    acp::UpdatePayload u{.ToolCallID = OptString(update, "toolCallId"), .Title = OptString(update, "title")};
    // Has to run before the kind is chosen, because it fills the Status that tells an end from
    // progress.
    ToolDetails(update, u);
    if (kind == "tool_call") {
      u.Kind = acp::KindToolStart;
    } else {
      // Only a finished tool call ends; every other update (no status,
      // pending, in_progress, or one this bridge does not know) is progress.
      u.Kind = u.Status == "completed" || u.Status == "failed" ? acp::KindToolEnd : acp::KindToolUpdate;
    }
    out.push_back(std::move(u));
  } else if (kind == "usage_update") {
    acp::UpdatePayload u{.Kind = std::string(acp::KindUsage)};
    u.ContextUsed = OptNumber(update, "used");
    u.ContextSize = OptNumber(update, "size");
    if (const json* cost = Member(update, "cost")) {
      if (const json* amount = Member(*cost, "amount")) {
        if (!amount->is_number()) throw std::invalid_argument("cost.amount must be a number");
        u.CostUSD = amount->get<double>();
      }
      u.CostCurrency = OptString(*cost, "currency");
    }
    // Pushed even when every figure is 0: TranslateUpdate relies on a payload being there when it
    // adds token counts to a usage_update.
    out.push_back(std::move(u));
  } else if (kind == "plan") {
    acp::UpdatePayload u{.Kind = std::string(acp::KindPlan)};
    if (const json* entries = Member(update, "entries")) {
      if (!entries->is_array()) throw std::invalid_argument("entries must be a list");
      for (const json& e : *entries) {
        u.Entries.push_back({OptString(e, "content"), OptString(e, "status"), OptString(e, "priority")});
      }
    }
    // A plan without entries goes out too, with an empty list.
    out.push_back(std::move(u));
  } else if (kind == "available_commands_update") {
    acp::UpdatePayload u{.Kind = std::string(acp::KindCommands)};
    if (const json* commands = Member(update, "availableCommands")) {
      if (!commands->is_array()) throw std::invalid_argument("availableCommands must be a list");
      for (const json& c : *commands) {
        const json* input = Member(c, "input");
        // A command that takes no input gets an empty hint.
        u.Commands.push_back(
            {OptString(c, "name"), OptString(c, "description"), input ? OptString(*input, "hint") : ""});
      }
    }
    out.push_back(std::move(u));
  } else if (kind == "current_mode_update") {
    acp::UpdatePayload u{.Kind = std::string(acp::KindMode)};
    u.CurrentModeID = OptString(update, "currentModeId");
    // Only the current mode's id is read from the update; the list of modes is copied from the
    // context, so the payload carries both.
    u.Modes.assign(ctx.modes.begin(), ctx.modes.end());
    out.push_back(std::move(u));
  } else if (kind == "config_option_update") {
    acp::UpdatePayload u{.Kind = std::string(acp::KindConfigOptions)};
    // Passed on as text without checking that it is a list, unlike in SessionStateUpdates.
    if (const json* options = Member(update, "configOptions")) u.ConfigOptions = CompactJSON(*options);
    out.push_back(std::move(u));
  } else if (kind == "session_info_update") {
    acp::UpdatePayload u{.Kind = std::string(acp::KindSessionInfo), .Title = OptString(update, "title")};
    u.UpdatedAt = OptString(update, "updatedAt");
    out.push_back(std::move(u));
  }
}

}  // namespace

// Indent -1 keeps the text on one line, and non-ASCII characters stay unescaped. The replace
// handler substitutes invalid UTF-8, where the default handler would make dump throw.
std::string CompactJSON(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

base::Result<std::vector<acp::UpdatePayload>> TranslateUpdate(const json& params, const UpdateContext& ctx) {
  std::vector<acp::UpdatePayload> out;
  try {
    const json* update = Member(params, "update");
    // A missing update, like a kind neither translator knows, is a success with no payloads and
    // not an error.
    if (!update) return out;
    const std::string kind = OptString(*update, "sessionUpdate");
    if (!ctx.extended) {
      TranslateToday(kind, *update, out);
      // Returns before the token counts are looked for, so _meta.usage has no effect in protocol
      // 1.
      return out;
    }
    TranslateExtended(kind, *update, ctx, out);
    if (const json* usage = MetaUsage(*update)) {
      acp::UpdatePayload tokens{.Kind = std::string(acp::KindUsage)};
      if (ReadTokens(*usage, tokens)) {
        // out.back() is valid here because the usage_update branch pushes one payload whenever it
        // doesn't throw. Used 100 with _meta inputTokens 50 gives a single payload holding both
        // figures.
        if (kind == "usage_update") {
          // One usage update: the context figures and the token counts together.
          acp::UpdatePayload& u = out.back();
          u.InputTokens = tokens.InputTokens;
          u.OutputTokens = tokens.OutputTokens;
          u.CachedReadTokens = tokens.CachedReadTokens;
          u.CachedWriteTokens = tokens.CachedWriteTokens;
          u.ThoughtTokens = tokens.ThoughtTokens;
          u.TotalTokens = tokens.TotalTokens;
        } else {
          // For other kinds the tokens follow as a payload of their own: a text chunk with
          // _meta.usage gives the chunk first, then the usage. If the kind itself gave nothing,
          // the usage goes out alone.
          out.push_back(std::move(tokens));
        }
      }
    }
  } catch (const std::exception& e) {
    // Payloads gathered before the exception are dropped with `out`, so the caller gets the whole
    // translation or just the error.
    return base::Fail(std::string("malformed session/update: ") + e.what());
  }
  return out;
}

std::optional<acp::UpdatePayload> PromptAnswerUsage(const json& answer) {
  try {
    acp::UpdatePayload u{.Kind = std::string(acp::KindUsage)};
    // The places are tried in order and the first with a non-zero count wins. `u` can be reused
    // for the next one, since a false from ReadTokens leaves its counts at zero or untouched.
    if (const json* usage = Member(answer, "usage"); usage && ReadTokens(*usage, u)) return u;
    if (const json* usage = MetaUsage(answer); usage && ReadTokens(*usage, u)) return u;
    const json* meta = Member(answer, "_meta");
    const json* quota = meta ? Member(*meta, "quota") : nullptr;
    const json* count = quota ? Member(*quota, "token_count") : nullptr;
    // The last place uses other member names and gives two counts only, so the total stays unset.
    // A value of the wrong type in any place tried ends the search with nullopt.
    if (count) {
      u.InputTokens = OptNumber(*count, "input_tokens");
      u.OutputTokens = OptNumber(*count, "output_tokens");
      if (u.InputTokens || u.OutputTokens) return u;
    }
  } catch (const std::exception&) {
    // A usage report that is not one: the turn's result goes out without it.
  }
  return std::nullopt;
}

std::vector<acp::UpdatePayload> SessionStateUpdates(const json& answer) {
  std::vector<acp::UpdatePayload> out;
  try {
    if (const json* modes = Member(answer, "modes")) {
      acp::UpdatePayload u{.Kind = std::string(acp::KindMode)};
      u.CurrentModeID = OptString(*modes, "currentModeId");
      // A malformed list throws before the push, so the current mode's id isn't shown without its
      // modes.
      if (const json* list = Member(*modes, "availableModes")) u.Modes = Modes(*list);
      out.push_back(std::move(u));
    }
  } catch (const std::exception&) {
    out.clear();  // modes that are not modes are not shown
  }
  // Stands outside the try block and checks the type itself, so bad modes don't keep the config
  // options from being reported. Anything but an array is ignored.
  if (const json* options = Member(answer, "configOptions"); options && options->is_array()) {
    acp::UpdatePayload u{.Kind = std::string(acp::KindConfigOptions)};
    u.ConfigOptions = CompactJSON(*options);
    out.push_back(std::move(u));
  }
  return out;
}

AgentFacts ReadAgentFacts(const json& init) {
  AgentFacts out;
  // Each fact is read on its own: a member of the wrong type leaves that one unknown.
  auto text = [](const json& obj, const char* key) {
    const json* v = Member(obj, key);
    // Tests the type instead of using OptString, which would throw and lose the facts still to be
    // read.
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  auto flag = [](const json* obj, const char* key) {
    const json* v = obj ? Member(*obj, key) : nullptr;
    // Only a JSON true counts; 1 or "true" gives false.
    return v && v->is_boolean() && v->get<bool>();
  };
  // A session capability is offered when its member is an object.
  auto offered = [](const json* obj, const char* key) {
    const json* v = obj ? Member(*obj, key) : nullptr;
    // An empty object is enough: "list":{} offers it, while "list":true or null does not.
    return v && v->is_object();
  };
  if (const json* info = Member(init, "agentInfo"); info && info->is_object()) {
    out.Info = {text(*info, "name"), text(*info, "title"), text(*info, "version")};
  }
  const json* caps = Member(init, "agentCapabilities");
  // From here on a null `caps` stands for both absent and malformed capabilities, and the helpers
  // answer false for a null object.
  if (caps && !caps->is_object()) caps = nullptr;
  const json* prompt = caps ? Member(*caps, "promptCapabilities") : nullptr;
  out.Prompt = {flag(prompt, "image"), flag(prompt, "audio"), flag(prompt, "embeddedContext")};
  const json* session = caps ? Member(*caps, "sessionCapabilities") : nullptr;
  // loadSession is a boolean directly in the agent's capabilities, while the other three are
  // objects under sessionCapabilities, hence the two different helpers.
  out.Session = {flag(caps, "loadSession"), offered(session, "list"), offered(session, "resume"),
                 offered(session, "close")};
  return out;
}

base::Result<acp::ControlResultPayload> ListSessionsResult(const json& answer) {
  const json* sessions = Member(answer, "sessions");
  // A missing list is an error, but an empty one is a valid answer with no sessions.
  if (!sessions || !sessions->is_array()) {
    return base::Fail("acp session/list: the agent's answer has no list of sessions");
  }
  acp::ControlResultPayload out{.Request = std::string(acp::TypeListSessions)};
  // Needed before the loop, which pushes through Sessions, and it lets an empty list be told from
  // no list.
  out.Sessions.emplace();
  try {
    for (const json& s : *sessions) {
      out.Sessions->push_back(
          {OptString(s, "sessionId"), OptString(s, "cwd"), OptString(s, "title"), OptString(s, "updatedAt")});
    }
    // Stays "" when the agent sends none; ListSessions leaves an empty cursor out of its request,
    // so passing that value back would ask from the start.
    out.NextCursor = OptString(answer, "nextCursor");
  } catch (const std::exception& e) {
    return base::Fail(std::string("acp session/list: malformed answer: ") + e.what());
  }
  return out;
}

}  // namespace mirn::agent
