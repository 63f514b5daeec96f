/*
 * Pins the bus format to exact bytes and exact error texts, so that a change a peer could notice
 * fails here. The encoding tests compare ToJSON and the envelope builders with literal JSON or
 * with each other; the decoding tests feed text to FromJSON and DecodePayload and check the status
 * as well as what the record holds afterwards. Many tests are a local table of cases and one loop
 * over it, so a new rule usually needs one more row. Round trips tie both halves together by
 * encoding a decoded record again. The tests share no mutable state and can run in any order.
 */
#include "common/acp/types.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace mirn::acp {
namespace {

// An empty activity_channel_id, payload or error is left out, while message_id and turn_id are
// written even when empty. The Envelope rows are positional and its members are all strings, so
// reordering the fields of that struct would still compile here but put values under the wrong
// names.
TEST(EnvelopeEncodeTest, ExactBytes) {
  struct Case {
    std::string name;
    Envelope env;
    std::string want;
  };
  const Case cases[] = {
      {"failure result without activity channel",
       {"m1", "t1", "", "result", "", "agent died"},
       R"({"message_id":"m1","turn_id":"t1","type":"result","error":"agent died"})"},
      {"update with activity channel",
       {"m2", "t2", "ac", "update", R"({"kind":"message_chunk","text":"hi"})", ""},
       R"({"message_id":"m2","turn_id":"t2","activity_channel_id":"ac","type":"update","payload":{"kind":"message_chunk","text":"hi"}})"},
      {"empty ids still written", {"", "", "", "cancel", "", ""}, R"({"message_id":"","turn_id":"","type":"cancel"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToJSON(c.env), c.want) << c.name;
}

// NewEnvelope takes no channel or error; a caller sets those on the returned record.
TEST(EnvelopeEncodeTest, NewEnvelope) {
  auto bare = NewEnvelope("m", "t", TypeCancel);
  // ASSERT rather than EXPECT, because the next line dereferences the result, which holds no
  // envelope after a failure.
  ASSERT_TRUE(bare);
  EXPECT_EQ(ToJSON(*bare), R"({"message_id":"m","turn_id":"t","type":"cancel"})");

  auto env = NewEnvelope("m", "t", TypeResult, ResultPayload{"4", "end_turn"});
  ASSERT_TRUE(env);
  // The record is already encoded at this point: Payload holds finished JSON text, which ToJSON
  // later inserts as it is and does not quote again.
  EXPECT_EQ(env->Payload, R"({"answer":"4","stop_reason":"end_turn"})");
  EXPECT_TRUE(env->ActivityChannelID.empty());
  EXPECT_TRUE(env->Error.empty());
}

// Two routes must agree. The first makes a record with NewEnvelope, fills in channel and error by
// hand and encodes it; the second writes the same parts directly. A member added to one route
// only, or written in another place, shows up as a difference.
TEST(EnvelopeEncodeTest, AppendEnvelopeWritesTheSameBytesAsTheRecord) {
  struct Case {
    std::string name;
    MessageType type;
    AnyPayload payload;
    std::string activity, error;
  };
  // The rows cover a payload with and without a channel, and no payload at all. The chunk text
  // mixes a quote, a newline, a control byte and 0xff, which is not valid UTF-8, so both routes
  // must escape and replace alike. The space after each hex escape matters: without it, hex digits
  // that follow would be read as part of the escape.
  const Case cases[] = {
      {"chunk", TypeUpdate, UpdatePayload{.Kind = "message_chunk", .Text = "a \"quoted\"\n\x01 \xff text"}, "", ""},
      {"usage with channel", TypeUpdate, UpdatePayload{.Kind = "usage", .ContextUsed = 7, .CostUSD = 0.25}, "ac", ""},
      {"result", TypeResult, ResultPayload{"the answer", "end_turn"}, "", ""},
      {"failure result", TypeResult, std::monostate{}, "ac", "agent died"},
      {"session started", TypeSessionStarted, SessionStartedPayload{"s1", "/w"}, "", ""},
      {"permission request", TypePermissionRequest,
       PermissionRequestPayload{.PermissionID = "p", .ToolCallID = "c", .Title = "t", .RawInput = R"({"a":1})"}, "",
       ""},
  };
  for (const Case& c : cases) {
    auto env = NewEnvelope("01ARZ3NDEKTSV4RRFFQ69G5FAV", "t1", c.type, c.payload);
    ASSERT_TRUE(env) << c.name;
    env->ActivityChannelID = c.activity;
    env->Error = c.error;
    // Starting from a non-empty string proves that the function appends; one that cleared or
    // overwrote the buffer would lose the "kept:" prefix.
    std::string out = "kept:";
    ASSERT_TRUE(AppendEnvelope(out, "01ARZ3NDEKTSV4RRFFQ69G5FAV", "t1", c.activity, c.type, c.payload, c.error))
        << c.name;
    EXPECT_EQ(out, "kept:" + ToJSON(*env)) << c.name;
  }
  std::string out = "kept";
  // NaN has no JSON form, so encoding fails, and it does so after the envelope's leading members
  // would have been due. The buffer must still read "kept", so a caller collecting several
  // messages in one string never has to cut off half an envelope.
  auto st = AppendEnvelope(out, "m", "t", "", TypeUpdate,
                           UpdatePayload{.Kind = "usage", .CostUSD = std::numeric_limits<double>::quiet_NaN()}, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "marshal update payload: json: unsupported value: NaN");
  EXPECT_EQ(out, "kept");
}

// The streamed chunk's own encoder writes what the generic one writes for
// the same update.
TEST(EnvelopeEncodeTest, ChunkEnvelopeWritesTheSameBytesAsTheGenericEncoder) {
  // The rows vary what a special encoder could get wrong: plain text, text that needs escapes or
  // replacement together with a channel, and 70000 bytes in one piece.
  const struct {
    std::string text, activity;
  } cases[] = {
      {"plain", ""},
      {"a \"quoted\"\n\x01 \xff text \u2028 é", "ac"},
      {std::string(70000, 'x'), ""},
  };
  for (const auto& c : cases) {
    std::string want = "kept:", got = "kept:";
    // The generic encoder supplies the expected bytes, so a change to its escaping has to be
    // matched in AppendChunkEnvelope. Its error argument is empty because the chunk function has
    // no such parameter.
    ASSERT_TRUE(AppendEnvelope(want, "01ARZ3NDEKTSV4RRFFQ69G5FAV", "t1", c.activity, TypeUpdate,
                               UpdatePayload{.Kind = "message_chunk", .Text = c.text}, ""));
    AppendChunkEnvelope(got, "01ARZ3NDEKTSV4RRFFQ69G5FAV", "t1", c.activity, c.text);
    // The label is cut to 40 bytes to keep the long row from adding its whole text once more;
    // substr accepts shorter texts, so "plain" appears in full.
    EXPECT_EQ(got, want) << c.text.substr(0, 40);
  }
}

TEST(EnvelopeEncodeTest, NonFiniteCostIsAMarshalError) {
  // An agent's cost of 1e999 parses as infinity; it must not become invalid JSON on the bus.
  for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    auto env = NewEnvelope("m", "t", TypeUpdate, UpdatePayload{.Kind = "usage", .CostUSD = v});
    ASSERT_FALSE(env);
    // Only the beginning is compared, since the end of the message depends on the value.
    EXPECT_TRUE(env.error().message().starts_with("marshal update payload: json: unsupported value: "))
        << env.error().message();
  }
}

// Shows which empty members survive. An empty question, answer or title is still written, as is
// new_text in a diff, while other empty strings, zero numbers and a false cancelled disappear. A
// reader therefore cannot tell a context_used of 0 from one that was not given.
TEST(PayloadEncodeTest, ExactBytes) {
  // Only the two ids are set. The result still has "title":"" and "options":null, but no
  // tool_kind, raw_input, locations or diffs.
  PermissionRequestPayload bare_perm;
  bare_perm.PermissionID = "p1";
  bare_perm.ToolCallID = "tc1";

  PermissionRequestPayload full_perm;
  full_perm.PermissionID = "p2";
  full_perm.ToolCallID = "tc2";
  full_perm.Title = "Edit a.go";
  full_perm.ToolKind = "edit";
  // The spaces inside are deliberate: they must come out unchanged, which shows that RawInput is
  // copied into the output and not parsed and compacted.
  full_perm.RawInput = R"({"path": "a.go", "n": [1, 2]})";
  full_perm.Locations = {"/w/a.go"};
  // The two diffs are mirror images. An empty OldText is left out, which marks a new file; an
  // empty NewText is written as "", so a file that was emptied still has its new_text member.
  full_perm.Diffs = {{"/w/a.go", "", "new"}, {"/w/b.go", "old", ""}};
  full_perm.Options = {{"allow", "Allow", "allow_once"}, {"deny", "Deny", "reject_once"}};

  // Each pair is the encoded text and the expected text, so encoding happens while this array is
  // built. In the message_chunk row the stray byte 0xff becomes EF BF BD, the UTF-8 form of
  // U+FFFD, which keeps the output valid UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {ToJSON(UpdatePayload{.Kind = "usage"}), R"({"kind":"usage"})"},
      {ToJSON(UpdatePayload{.Kind = "usage", .ContextUsed = 1200, .ContextSize = 200000, .CostUSD = 0.25}),
       R"({"kind":"usage","context_used":1200,"context_size":200000,"cost_usd":0.25})"},
      {ToJSON(UpdatePayload{.Kind = "tool_start", .ToolCallID = "tc", .Title = "", .ToolKind = "read"}),
       R"({"kind":"tool_start","tool_call_id":"tc","tool_kind":"read"})"},
      {ToJSON(UpdatePayload{.Kind = "tool_end", .ToolCallID = "tc", .Status = "failed"}),
       R"({"kind":"tool_end","tool_call_id":"tc","status":"failed"})"},
      {ToJSON(UpdatePayload{.Kind = "message_chunk", .Text = "a\"b\n\xff"}),
       "{\"kind\":\"message_chunk\",\"text\":\"a\\\"b\\n\xef\xbf\xbd\"}"},
      {ToJSON(bare_perm), R"({"permission_id":"p1","tool_call_id":"tc1","title":"","options":null})"},
      {ToJSON(full_perm),
       R"({"permission_id":"p2","tool_call_id":"tc2","title":"Edit a.go","tool_kind":"edit","raw_input":{"path": "a.go", "n": [1, 2]},"locations":["/w/a.go"],"diffs":[{"path":"/w/a.go","new_text":"new"},{"path":"/w/b.go","old_text":"old","new_text":""}],"options":[{"option_id":"allow","name":"Allow","kind":"allow_once"},{"option_id":"deny","name":"Deny","kind":"reject_once"}]})"},
      {ToJSON(PromptPayload{"q", "", ""}), R"({"question":"q"})"},
      {ToJSON(PromptPayload{"", "s1", "/w"}), R"({"question":"","acp_session_id":"s1","cwd":"/w"})"},
      {ToJSON(PermissionResponsePayload{"p", "", false}), R"({"permission_id":"p"})"},
      {ToJSON(PermissionResponsePayload{"p", "o", true}), R"({"permission_id":"p","option_id":"o","cancelled":true})"},
      {ToJSON(SessionStartedPayload{"s", ""}), R"({"acp_session_id":"s"})"},
      {ToJSON(ResultPayload{"", ""}), R"({"answer":""})"},
      {ToJSON(BridgeInfo{"b", "claude", "", "", ""}), R"({"bridge_id":"b","profile":"claude"})"},
      {ToJSON(BridgeInfo{"b", "claude", "h", "/w", "npx"}),
       R"({"bridge_id":"b","profile":"claude","host":"h","default_cwd":"/w","agent":"npx"})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// The comparison is exact on purpose. 0.1 has no exact binary form, so the encoder must write
// enough digits for the reader to arrive at the same double; 3.0 checks that a whole number also
// reads back as a cost.
TEST(PayloadEncodeTest, CostReadsBackAsSameValue) {
  for (double v : {0.1, 1e-9, 123456.789, 3.0}) {
    std::string json = ToJSON(UpdatePayload{.Kind = "usage", .CostUSD = v});
    UpdatePayload back;
    ASSERT_TRUE(FromJSON(json, back)) << json;
    EXPECT_EQ(back.CostUSD, v) << json;
  }
}

TEST(EnvelopeDecodeTest, KeepsPayloadBytesAndIgnoresUnknownMembers) {
  // The string value holds a closing brace, an escaped quote and opening brackets. A scanner that
  // counted brackets without tracking strings and escapes would end the payload too early or too
  // late.
  const std::string payload = R"({ "question" : "a}\"b{[" , "extra": [1, {"x": null}] })";
  // The unknown member "zzz" has a "payload" of its own, which must be skipped with the rest of
  // its value. The members also come in a different order from the one the encoder uses, so
  // decoding may not rely on position.
  const std::string text = R"( { "type":"prompt", "zzz": {"payload": 1}, "payload": )" + payload +
                           R"( , "turn_id":"t", "message_id":"m", "activity_channel_id":"ac", "more": [] } )";
  Envelope env;
  ASSERT_TRUE(FromJSON(text, env));
  EXPECT_EQ(env.MessageID, "m");
  EXPECT_EQ(env.TurnID, "t");
  EXPECT_EQ(env.ActivityChannelID, "ac");
  EXPECT_EQ(env.Type, "prompt");
  // The spaces inside the payload's braces are kept, while those between the payload and its
  // neighbours in the envelope are not part of it.
  EXPECT_EQ(env.Payload, payload);
  auto p = DecodePayload<PromptPayload>(env);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Question, "a}\"b{[");
  EXPECT_EQ(p->ACPSessionID, "");
  EXPECT_EQ(p->Cwd, "");
}

TEST(EnvelopeDecodeTest, EscapedPayloadKeyAndScalarPayload) {
  Envelope env;
  ASSERT_TRUE(FromJSON(R"({"type":"x","pay\u006coad":"text"})", env));
  EXPECT_EQ(env.Payload, R"("text")");
  ASSERT_TRUE(FromJSON(R"({"type":"x","payload":-1.5e3})", env));
  EXPECT_EQ(env.Payload, "-1.5e3");
}

// Null makes a string member empty, but Payload then holds the four characters null. DecodePayload
// therefore does not report a missing payload; it decodes null into an empty record.
TEST(EnvelopeDecodeTest, NullsAndMissingMembers) {
  Envelope env;
  ASSERT_TRUE(FromJSON(R"({"message_id":null,"type":"prompt","payload":null})", env));
  EXPECT_EQ(env.MessageID, "");
  EXPECT_EQ(env.Payload, "null") << "a null payload is present";
  auto p = DecodePayload<PromptPayload>(env);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Question, "");

  // The same record is used again and its Type was "prompt" before, so this also shows that
  // decoding clears what an earlier call left behind.
  ASSERT_TRUE(FromJSON("null", env));
  EXPECT_EQ(env.Type, "");
}

// In turn: no input, input cut off after a colon, a top level that is not an object, a member of
// the wrong type, and text after the end of the document.
TEST(EnvelopeDecodeTest, Errors) {
  Envelope env;
  EXPECT_FALSE(FromJSON("", env));
  EXPECT_FALSE(FromJSON("{\"type\":", env));
  EXPECT_FALSE(FromJSON("[1]", env));
  EXPECT_FALSE(FromJSON(R"({"type":5})", env));
  EXPECT_FALSE(FromJSON(R"({"type":"prompt"} trailing)", env));
}

// `depth` nested arrays around a number.
std::string Nested(int depth) { return std::string(size_t(depth), '[') + "1" + std::string(size_t(depth), ']'); }

// With the limit at 64, Nested(63) inside a member reaches level 64 and passes, while Nested(64)
// reaches 65 and fails. The row with a million levels would exhaust the stack of a reader that
// recursed without a bound. The unclosed row is also incomplete JSON, yet must report the depth,
// so the check has to happen while reading.
TEST(EnvelopeDecodeTest, NestingIsBoundedWhereverItIs) {
  // The top-level object is level 1: a member holding N nested arrays reaches level N + 1.
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"unknown member at the bound", R"({"turn_id":"t","x":)" + Nested(kMaxJSONDepth - 1) + "}", true},
      {"unknown member one deeper", R"({"turn_id":"t","x":)" + Nested(kMaxJSONDepth) + "}", false},
      {"payload one deeper", R"({"turn_id":"t","payload":)" + Nested(kMaxJSONDepth) + "}", false},
      {"a million levels", R"({"turn_id":"t","x":)" + Nested(1000000) + "}", false},
      {"unclosed depth", R"({"turn_id":"t","x":)" + std::string(100, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope env;
    auto st = FromJSON(c.text, env);
    EXPECT_EQ(bool(st), c.ok);
    if (!c.ok) {
      // The inputs follow kMaxJSONDepth but this text spells out 64, so a new limit means editing
      // the messages in this test too.
      EXPECT_EQ(st.error().message(), "json: nesting deeper than 64 levels");
    }
    EXPECT_EQ(env.TurnID, "t") << "what came before the deep part is read";
  }
  // Payloads are bounded the same way, the kept tree of a permission request too.
  const std::string deep = R"({"question":"q","x":)" + Nested(kMaxJSONDepth) + "}";
  PromptPayload prompt;
  EXPECT_EQ(FromJSON(deep, prompt).error().message(), "json: nesting deeper than 64 levels");
  PermissionRequestPayload perm;
  EXPECT_EQ(FromJSON(R"({"raw_input":)" + Nested(kMaxJSONDepth) + "}", perm).error().message(),
            "json: nesting deeper than 64 levels");
  // The arrays under raw_input reach exactly level 64, and the brackets in "s" are characters of a
  // string, so they do not count as nesting.
  EXPECT_TRUE(FromJSON(R"({"raw_input":)" + Nested(kMaxJSONDepth - 1) + R"(,"s":"[[[[["})", perm));
}

// A wrong type does not stop the reading: with a number as message_id, the turn_id and type after
// it still arrive. In the second row two members are wrong, and the error names the first.
TEST(EnvelopeDecodeTest, MemberOfWrongTypeIsNamedAndTheOthersAreStillRead) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"message_id":5,"turn_id":"t","type":"prompt"})",
       R"(json: cannot unmarshal number into field "message_id" of type string)"},
      {R"({"turn_id":"t","type":"prompt","activity_channel_id":{},"error":[]})",
       R"(json: cannot unmarshal object into field "activity_channel_id" of type string)"},
      {R"({"turn_id":"t","type":"prompt","error":true})",
       R"(json: cannot unmarshal bool into field "error" of type string)"},
      {R"([1])", "json: cannot unmarshal array into value of type Envelope"},
      {R"("t")", "json: cannot unmarshal string into value of type Envelope"},
      {R"({"turn_id":"t","type":"prompt"} trailing)", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Envelope env;
    auto st = FromJSON(c.text, env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // Selects the rows whose document is an object with a badly typed member. The array and the
    // string have no members to read, and nothing is promised here about the record when text
    // trails the document.
    if (c.text.starts_with("{\"") && c.error != "invalid JSON") {
      EXPECT_EQ(env.TurnID, "t");
      EXPECT_EQ(env.Type, "prompt");
    }
  }
  // The last of two equal members counts, as it would in a tree.
  Envelope env;
  // The first turn_id is a number, which would be an error by itself. The later one replaces it,
  // so the complaint about the earlier value must be dropped as well.
  ASSERT_TRUE(FromJSON(R"({"turn_id":5,"turn_id":"second","type":"x"})", env));
  EXPECT_EQ(env.TurnID, "second");
}

TEST(DecodePayloadTest, Errors) {
  Envelope none{"m", "t", "", "permission_response", "", ""};
  auto r = DecodePayload<PermissionResponsePayload>(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "permission_response envelope has no payload");

  // A bare string, a wrong member type, an array, and an object without its closing brace: each
  // must fail inside FromJSON and come back with the envelope's type in front.
  const std::string bad_payloads[] = {R"("text")", R"({"question":5})", R"([1,2])", R"({"question":"x")"};
  for (const std::string& bad : bad_payloads) {
    Envelope env{"m", "t", "", "prompt", bad, ""};
    auto p = DecodePayload<PromptPayload>(env);
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(p.error().message().starts_with("decode prompt payload: ")) << p.error().message();
    ASSERT_TRUE(p.error().cause().has_value()) << "the decoder's error stays the cause";
    // The outer message is the prefix plus the cause's own message, so neither text may be changed
    // on the way.
    EXPECT_EQ(p.error().message(), "decode prompt payload: " + p.error().cause()->message());
  }

  // The string "yes" is not converted to a bool.
  Envelope wrong_bool{"m", "t", "", "permission_response", R"({"permission_id":"p","cancelled":"yes"})", ""};
  EXPECT_FALSE(DecodePayload<PermissionResponsePayload>(wrong_bool));
}

TEST(PayloadDecodeTest, RoundTrips) {
  PermissionRequestPayload perm;
  perm.PermissionID = "p";
  perm.ToolCallID = "tc";
  perm.RawInput = R"({"a":[1,2]})";
  perm.Locations = {"x", "y"};
  perm.Diffs = {{"f", "o", "n"}};
  perm.Options = {{"1", "One", "allow_always"}};
  std::string json = ToJSON(perm);
  PermissionRequestPayload back;
  ASSERT_TRUE(FromJSON(json, back));
  // The encoded texts are compared because the records define no equality. A member that the
  // decoder missed would be absent from the second text.
  EXPECT_EQ(ToJSON(back), json);

  PermissionResponsePayload resp;
  // Members out of order, a null and an unknown object in one document: none of them may disturb
  // the members around them.
  ASSERT_TRUE(FromJSON(R"({"cancelled":true,"option_id":null,"permission_id":"p","unknown":{}})", resp));
  EXPECT_EQ(resp.PermissionID, "p");
  EXPECT_EQ(resp.OptionID, "");
  EXPECT_TRUE(resp.Cancelled);

  Envelope env;
  const std::string wire =
      R"({"message_id":"m","turn_id":"t","activity_channel_id":"a","type":"update","payload":{"kind":"usage"},"error":"e"})";
  ASSERT_TRUE(FromJSON(wire, env));
  // This only holds because the wire text lists its members in the encoder's order, without
  // spaces.
  EXPECT_EQ(ToJSON(env), wire);
}

// ---------------------------------------------------------------- protocol 2

// Every kind and member of protocol 2 as a platform reads it; the members
// of protocol 1 keep their place in front, the new ones follow in a fixed order.
TEST(ExtendedUpdateEncodeTest, ExactBytes) {
  UpdatePayload tool_start{
      .Kind = "tool_start", .ToolCallID = "t1", .Title = "Write a.txt", .ToolKind = "edit", .Status = "pending"};
  // The second location has no line, and its "line" member is left out instead of being written as
  // 0.
  tool_start.Locations = {{"/w/a.txt", 3}, {"/w/b.txt", std::nullopt}};
  // Which members appear depends on Type. A diff writes new_text even when empty, and a text entry
  // writes "text":"", but a terminal or image entry has neither; an empty old_text is left out.
  tool_start.Content = {{.Type = "diff", .Path = "/w/a.txt", .NewText = "new"},
                        {.Type = "diff", .Path = "/w/b.txt", .OldText = "old", .NewText = ""},
                        {.Type = "text", .Text = ""},
                        {.Type = "terminal", .TerminalID = "term-1"},
                        {.Type = "image", .MimeType = "image/png"}};
  tool_start.RawInput = R"({"path":"/w/a.txt"})";
  // The inner quotes belong to the value: RawOutput holds JSON text, here the string "done", and
  // goes into the message without being quoted again.
  tool_start.RawOutput = R"("done")";

  // Each token count is different, so two swapped members would show. Designated initializers must
  // follow declaration order, so moving fields of UpdatePayload can stop this file from compiling.
  UpdatePayload usage{.Kind = "usage", .ContextUsed = 1200, .ContextSize = 200000, .CostUSD = 0.5};
  usage.CostCurrency = "EUR";
  usage.InputTokens = 10;
  usage.OutputTokens = 20;
  usage.CachedReadTokens = 30;
  usage.CachedWriteTokens = 40;
  usage.ThoughtTokens = 50;
  usage.TotalTokens = 150;

  UpdatePayload plan{.Kind = "plan"};
  plan.Entries = {{"Read the code", "completed", "high"}, {"Fix it", "in_progress", "medium"}};
  UpdatePayload session_info{.Kind = "session_info", .Title = "Fix the build"};
  session_info.UpdatedAt = "2026-01-02T03:04:05Z";
  UpdatePayload mode{.Kind = "mode"};
  mode.CurrentModeID = "plan";
  // The first mode has an empty description, which is left out, while its id and name are written.
  mode.Modes = {{"default", "Default", ""}, {"plan", "Plan", "Only plans"}};
  UpdatePayload config{.Kind = "config_options"};
  // (in the order of a parsed tree, as the bridge writes what it read from the agent)
  config.ConfigOptions = R"([{"category":"model","currentValue":"m1","id":"model","name":"Model","type":"select"}])";
  UpdatePayload commands{.Kind = "commands"};
  commands.Commands = {{"review", "Review the changes", ""}, {"init", "Write AGENTS.md", "a path"}};

  const std::pair<UpdatePayload, std::string> cases[] = {
      {UpdatePayload{.Kind = "thought_chunk", .Text = "hmm"}, R"({"kind":"thought_chunk","text":"hmm"})"},
      {tool_start,
       R"({"kind":"tool_start","tool_call_id":"t1","title":"Write a.txt","tool_kind":"edit","status":"pending",)"
       R"("locations":[{"path":"/w/a.txt","line":3},{"path":"/w/b.txt"}],)"
       R"("content":[{"type":"diff","path":"/w/a.txt","new_text":"new"},{"type":"diff","path":"/w/b.txt","old_text":"old","new_text":""},)"
       R"({"type":"text","text":""},{"type":"terminal","terminal_id":"term-1"},{"type":"image","mime_type":"image/png"}],)"
       R"("raw_input":{"path":"/w/a.txt"},"raw_output":"done"})"},
      {UpdatePayload{.Kind = "tool_update", .ToolCallID = "t1"}, R"({"kind":"tool_update","tool_call_id":"t1"})"},
      {usage,
       R"({"kind":"usage","context_used":1200,"context_size":200000,"cost_usd":0.5,"cost_currency":"EUR",)"
       R"("input_tokens":10,"output_tokens":20,"cached_read_tokens":30,"cached_write_tokens":40,"thought_tokens":50,"total_tokens":150})"},
      {plan, R"({"kind":"plan","entries":[{"content":"Read the code","status":"completed","priority":"high"},)"
             R"({"content":"Fix it","status":"in_progress","priority":"medium"}]})"},
      {session_info, R"({"kind":"session_info","title":"Fix the build","updated_at":"2026-01-02T03:04:05Z"})"},
      {mode,
       R"({"kind":"mode","current_mode_id":"plan","modes":[{"id":"default","name":"Default"},{"id":"plan","name":"Plan","description":"Only plans"}]})"},
      {config,
       R"({"kind":"config_options","config_options":[{"category":"model","currentValue":"m1","id":"model","name":"Model","type":"select"}]})"},
      {commands,
       R"({"kind":"commands","commands":[{"name":"review","description":"Review the changes"},{"name":"init","description":"Write AGENTS.md","input_hint":"a path"}]})"},
  };
  for (const auto& [update, want] : cases) {
    SCOPED_TRACE(update.Kind);
    EXPECT_EQ(ToJSON(update), want);
    // What a client decodes encodes to the same bytes again.
    UpdatePayload back;
    ASSERT_TRUE(FromJSON(want, back));
    // Encoding the decoded record again covers the decoder without a check per field: a member it
    // lost or stored in the wrong place would change these bytes.
    EXPECT_EQ(ToJSON(back), want);
  }
}

// The name in the error is that of the nearest member. If entries itself is not an array, the
// field is named; if an element is wrong, only the element's type is, as an element has no name.
// Neither the string "3" nor the fraction 1.5 is converted to an integer.
TEST(ExtendedUpdateDecodeTest, NestedMembersOfTheWrongTypeAreNamed) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"plan","entries":{}})", R"(json: cannot unmarshal object into field "entries" of type []PlanEntry)"},
      {R"({"kind":"plan","entries":[5]})", "json: cannot unmarshal number into value of type PlanEntry"},
      {R"({"kind":"tool_start","locations":[{"path":"/a","line":"3"}]})",
       R"(json: cannot unmarshal string into field "line" of type int64)"},
      {R"({"kind":"usage","input_tokens":1.5})",
       R"(json: cannot unmarshal number into field "input_tokens" of type int64)"},
  };
  for (const auto& [text, error] : cases) {
    UpdatePayload out;
    auto st = FromJSON(text, out);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().message(), error);
  }
}

TEST(PromptPayloadTest, ProtocolAndAttachments) {
  struct Case {
    std::string name;
    std::string text;
    int64_t protocol;
    std::vector<std::string> attachments;  // each re-encoded
  } cases[] = {
      {"today's prompt", R"({"question":"q\nmore"})", 0, {}},
      {"asks for protocol 2", R"({"question":"q","protocol":2})", 2, {}},
      {"attachments of each type",
       R"({"question":"q","protocol":2,"attachments":[{"type":"image","mime_type":"image/png","data":"iVBO"},)"
       R"({"type":"resource","uri":"file:///w/a.txt","text":"hello","x":1},{"type":"resource_link","uri":"file:///w/b","name":"b"}]})",
       2,
       {R"({"type":"image","mime_type":"image/png","data":"iVBO"})",
        R"({"type":"resource","uri":"file:///w/a.txt","text":"hello"})",
        R"({"type":"resource_link","uri":"file:///w/b","name":"b"})"}},
      {"escaped member name",
       R"({"question":"q","attachm\u0065nts":[{"type":"audio","data":"AA"}]})",
       0,
       {R"({"type":"audio","data":"AA"})"}},
      {"null attachments", R"({"question":"q","attachments":null})", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptPayload p;
    ASSERT_TRUE(FromJSON(c.text, p));
    // Only the first character is compared because one question continues after a line break.
    EXPECT_EQ(p.Question.substr(0, 1), "q");
    EXPECT_EQ(p.Protocol, c.protocol);
    std::vector<std::string> got;
    // Encoding each attachment again makes them comparable as strings and shows that the unknown
    // "x" in the resource was dropped.
    for (const auto& a : p.Attachments) got.push_back(ToJSON(a));
    EXPECT_EQ(got, c.attachments);
  }
  // A member that is present with the wrong type is an error, unlike null, which counts as empty.
  // For a fault inside an attachment the message names the inner member, data, and not the list.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"question":"q","protocol":"2"})", R"(json: cannot unmarshal string into field "protocol" of type int64)"},
      {R"({"question":"q","attachments":{"type":"image"}})",
       R"(json: cannot unmarshal object into field "attachments" of type []Attachment)"},
      {R"({"question":"q","attachments":[{"type":"image","data":7}]})",
       R"(json: cannot unmarshal number into field "data" of type string)"},
  };
  for (const auto& [text, error] : bad) {
    PromptPayload p;
    auto st = FromJSON(text, p);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().message(), error);
  }
  // The encoding direction: the empty session id and directory are left out, and protocol is
  // written because it is not zero.
  PromptPayload out{
      .Question = "q", .Protocol = 2, .Attachments = {{.Type = "image", .MimeType = "image/png", .Data = "AA"}}};
  EXPECT_EQ(ToJSON(out),
            R"({"question":"q","protocol":2,"attachments":[{"type":"image","mime_type":"image/png","data":"AA"}]})");
}

}  // namespace
}  // namespace mirn::acp
