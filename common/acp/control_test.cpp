/*
 * Pins the wire form of the control messages: which payloads decode, the exact error texts, and
 * the exact bytes of results and their envelopes. Decoding and CheckRequired are tested apart,
 * because a payload can be well-formed and still lack a member it needs. Results are compared as
 * text in both directions, so a change of member order or of what is omitted fails here.
 */
#include "common/acp/control.hpp"

#include <gtest/gtest.h>

#include "common/acp/types.hpp"

namespace mirn::acp {
namespace {

TEST(ControlPayloadTest, Decode) {
  SetModePayload mode;
  // The unknown member "extra" must be skipped, array and all, and the order of the members must
  // not matter.
  ASSERT_TRUE(FromJSON(R"({"mode_id":"plan","acp_session_id":"s1","extra":[1]})", mode));
  EXPECT_EQ(mode.ModeID, "plan");
  EXPECT_EQ(mode.ACPSessionID, "s1");

  // The quotes are part of the expected value for "opus" but absent for true. The last case has no
  // value at all and must still decode, leaving Value empty.
  struct ValueCase {
    std::string text;
    std::string value;  // as kept: raw JSON
  } values[] = {
      {R"({"config_id":"model","value":"opus"})", R"("opus")"},
      {R"({"config_id":"fast","value":true})", "true"},
      {R"({"config_id":"fast"})", ""},
  };
  for (const auto& c : values) {
    SetConfigOptionPayload p;
    ASSERT_TRUE(FromJSON(c.text, p)) << c.text;
    // The expected id follows from the text: only the first case contains "model".
    EXPECT_EQ(p.ConfigID, c.text.find("model") != std::string::npos ? "model" : "fast");
    EXPECT_EQ(p.Value, c.value);
  }

  ListSessionsPayload list;
  // A null document is accepted and sets nothing, so the same object can be filled by the next
  // call.
  ASSERT_TRUE(FromJSON("null", list));
  ASSERT_TRUE(FromJSON(R"({"cwd":"/w","cursor":"c2"})", list));
  EXPECT_EQ(list.Cwd, "/w");
  EXPECT_EQ(list.Cursor, "c2");

  OpenSessionPayload open;
  ASSERT_TRUE(FromJSON(R"({"acp_session_id":"s9","cwd":"/w"})", open));
  EXPECT_EQ(ToJSON(open), R"({"acp_session_id":"s9","cwd":"/w"})");
}

TEST(ControlPayloadTest, BadPayloads) {
  // The first three errors name the field at fault; the last names the payload type, since the
  // document itself is no object.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"config_id":"model","value":3})",
       R"(json: cannot unmarshal number into field "value" of type string or bool)"},
      {R"({"config_id":"model","value":{"v":1}})",
       R"(json: cannot unmarshal object into field "value" of type string or bool)"},
      {R"({"config_id":5})", R"(json: cannot unmarshal number into field "config_id" of type string)"},
      {R"([1])", "json: cannot unmarshal array into value of type SetConfigOptionPayload"},
  };
  for (const auto& [text, error] : cases) {
    SetConfigOptionPayload p;
    auto st = FromJSON(text, p);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().message(), error);
  }
  // This payload is read by ReadFlatObject rather than from a parsed document, and the error must
  // be worded the same way.
  SetModePayload mode;
  EXPECT_EQ(FromJSON(R"({"mode_id":1})", mode).error().message(),
            R"(json: cannot unmarshal number into field "mode_id" of type string)");

  // Decoded but of no use: what is missing is said.
  EXPECT_EQ(CheckRequired(SetModePayload{}).error().message(), "set_mode payload has no mode_id");
  // Value is filled in here and ConfigID below, so each call lacks just one required member and
  // the message shows which check answered.
  EXPECT_EQ(CheckRequired(SetConfigOptionPayload{.Value = "true"}).error().message(),
            "set_config_option payload has no config_id");
  EXPECT_EQ(CheckRequired(SetConfigOptionPayload{.ConfigID = "m"}).error().message(),
            "set_config_option payload has no value");
  EXPECT_EQ(CheckRequired(OpenSessionPayload{.Cwd = "/w"}).error().message(),
            "open_session payload has no acp_session_id");
  // The session id is left empty on purpose: set_mode does not require one.
  EXPECT_TRUE(CheckRequired(SetModePayload{.ModeID = "plan"}));
}

TEST(ControlResultTest, ExactBytesAndRoundTrip) {
  ControlResultPayload listed{.Request = "list_sessions"};
  // The second session has no title and no time, so both members must vanish from its object while
  // the first one shows them.
  listed.Sessions =
      std::vector<SessionInfo>{{"s1", "/w", "Fix the build", "2026-01-02T03:04:05Z"}, {"s2", "/v", "", ""}};
  listed.NextCursor = "c2";
  // Sessions holds a value here, though an empty one, and must appear as []. In the cases that
  // leave it unset the member must be missing.
  ControlResultPayload none{.Request = "list_sessions"};
  none.Sessions = std::vector<SessionInfo>{};

  const std::pair<ControlResultPayload, std::string> cases[] = {
      {{.Request = "set_mode", .ACPSessionID = "s1", .CurrentModeID = "plan"},
       R"({"request":"set_mode","acp_session_id":"s1","current_mode_id":"plan"})"},
      {{.Request = "set_config_option", .ACPSessionID = "s1", .ConfigOptions = R"([{"id":"model"}])"},
       R"({"request":"set_config_option","acp_session_id":"s1","config_options":[{"id":"model"}]})"},
      {listed,
       R"({"request":"list_sessions","sessions":[{"acp_session_id":"s1","cwd":"/w","title":"Fix the build","updated_at":"2026-01-02T03:04:05Z"},)"
       R"({"acp_session_id":"s2","cwd":"/v"}],"next_cursor":"c2"})"},
      {none, R"({"request":"list_sessions","sessions":[]})"},
      {{.Request = "open_session", .ACPSessionID = "s2", .Cwd = "/v"},
       R"({"request":"open_session","acp_session_id":"s2","cwd":"/v"})"},
      {{.Request = "close_session", .ACPSessionID = "s2"}, R"({"request":"close_session","acp_session_id":"s2"})"},
  };
  // Encodes, decodes the expected text and encodes again. Should decoding turn the empty list into
  // an unset one, the second comparison would fail because "sessions" would be gone.
  for (const auto& [result, want] : cases) {
    EXPECT_EQ(ToJSON(result), want);
    ControlResultPayload back;
    ASSERT_TRUE(FromJSON(want, back)) << want;
    EXPECT_EQ(ToJSON(back), want);
  }

  // The envelope of a control_result, and of a failed control message (no payload, the error).
  std::string ok;
  // The two empty strings are the activity channel and the error; neither may leave a member
  // behind.
  ASSERT_TRUE(
      AppendEnvelope(ok, "m", "t", "", TypeControlResult, ControlResultPayload{.Request = "close_session"}, ""));
  EXPECT_EQ(ok, R"({"message_id":"m","turn_id":"t","type":"control_result","payload":{"request":"close_session"}})");
  std::string failed;
  ASSERT_TRUE(
      AppendEnvelope(failed, "m", "t", "ac", TypeControlResult, std::monostate{}, "conversation has no agent session"));
  EXPECT_EQ(
      failed,
      R"({"message_id":"m","turn_id":"t","activity_channel_id":"ac","type":"control_result","error":"conversation has no agent session"})");
}

}  // namespace
}  // namespace mirn::acp
