/*
 * Runs Load end to end against real files and environment variables, and calls selectProfile and
 * the bridge id derivation directly. A case writes its YAML into a temporary directory, sets its
 * variables, calls Load, then compares either the error text or the resulting Config. Variables
 * have to be set before the call, because Load takes them into account while it builds the result.
 * The fixture clears inherited settings first, so that a developer's own environment cannot change
 * an outcome. Most expectations sit in tables whose rows name the rule they pin down.
 */
#include "internal/config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/env.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/tempdir.hpp"

namespace mirn::config {
namespace {

using testsupport::Host;

// Replaces the occurrences of `from` from left to right and resumes after the inserted text, so a
// replacement that contains `from` is not expanded again. With host "dev", "claude-{host}" matches
// at 7, becomes "claude-dev", and the next search starts at 10, the end. `from` must not be empty:
// an empty string is found at every position and the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// One Load in a fresh configuration directory, with no MIRN_ACP_ variables
// but the case's own, and the log captured.
class LoadTest : public ::testing::Test {
 protected:
  // Runs before each test body, so variables a test sets afterwards are the only ones of these
  // that Load sees. MIRN_CONFIG_DIR matters when Load is given an empty directory.
  void SetUp() override {
    env_.UnsetPrefix("MIRN_ACP_");
    env_.Unset("MIRN_CONFIG_DIR");
  }
  // Only names the directory. It does not exist until WriteYAML or the test itself creates it,
  // which lets a test load from a missing directory.
  std::string Dir() const { return tmp_ / "cfg"; }
  std::string Path() const { return Dir() + "/mirn-acp.yaml"; }
  // May be called repeatedly in one test: mkdir then fails because the directory exists, which is
  // harmless, so its result is ignored. Callers count on the new text replacing the old.
  void WriteYAML(const std::string& yaml) {
    mkdir(Dir().c_str(), 0755);
    testsupport::WriteFile(Path(), yaml);
  }
  // Returns what has been captured since the fixture was built, not just since the last call. To
  // see whether one step logged something, compare sizes before and after it.
  std::string Log() const { return log_.Raw(); }

  testsupport::ScopedEnv env_;
  testsupport::TempDir tmp_;
  testsupport::LogCapture log_;
};

// A row names only the fields it needs, in declaration order as designated initializers demand. A
// non-empty `error` makes it a failure case and the want_ fields are then not looked at. Otherwise
// they are all compared, so an omitted one means "expected empty", not "unchecked".
struct Case {
  std::string name{};
  std::optional<std::string> yaml{};  // nullopt: no file
  std::vector<std::pair<std::string, std::string>> env{};
  std::string profile{};
  // Either an error ({path} stands for the file path) ...
  std::string error{};
  // ... or the result ({host} stands for the mapped host name).
  std::string want_profile{};
  std::string want_bridge{};
  std::string want_cwd{};
  std::string want_command{};
  std::vector<std::string> want_args{};
  std::vector<std::string> want_env{};
  std::string want_auth{};
};

// Expected together with the command npx whenever the built-in agent is used. It replaces the
// arguments in the file as well: a claude profile with args [x] but no command still ends up with
// these.
const std::vector<std::string> kClaudeArgs = {"-y", "@agentclientprotocol/claude-agent-acp"};

TEST_F(LoadTest, Table) {
  // Several rows fix an order of precedence. A profile variable overrides only a key the file
  // sets, while MIRN_ACP_DEFAULT_CWD works even without a file. In "env overrides keys the file
  // sets" the profile has no default_cwd, so its variable "/ignored" has no effect and the
  // top-level variable turns "/top" into "/env". A list written as one string is split at commas,
  // giving "-y" and "tool", but an item of a real YAML list keeps its comma, as "a,b" does.
  const Case cases[] = {
      {.name = "no file: built-in claude",
       .want_profile = "claude",
       .want_bridge = "claude-{host}",
       .want_command = "npx",
       .want_args = kClaudeArgs},
      {.name = "no file, top-level cwd from env",
       .env = {{"MIRN_ACP_DEFAULT_CWD", "/w"}},
       .want_profile = "claude",
       .want_bridge = "claude-{host}",
       .want_cwd = "/w",
       .want_command = "npx",
       .want_args = kClaudeArgs},
      {.name = "no file: env cannot add a key",
       .env = {{"MIRN_ACP_PROFILES_CLAUDE_COMMAND", "other"}, {"MIRN_ACP_PROFILES_CLAUDE_BRIDGE_ID", "x"}},
       .want_profile = "claude",
       .want_bridge = "claude-{host}",
       .want_command = "npx",
       .want_args = kClaudeArgs},
      {.name = "no file, --profile claude",
       .profile = "claude",
       .want_profile = "claude",
       .want_bridge = "claude-{host}",
       .want_command = "npx",
       .want_args = kClaudeArgs},
      {.name = "no file, --profile work",
       .profile = "work",
       .error = "unknown profile \"work\"; {path} defines claude"},
      {.name = "two profiles, no --profile",
       .yaml = "profiles:\n  work: {command: w}\n  home: {command: h}\n",
       .error = "{path} defines 2 profiles (home, work); choose one with --profile"},
      {.name = "two profiles, --profile home",
       .yaml = "profiles:\n  work: {command: w}\n  home: {command: h}\n",
       .profile = "home",
       .want_profile = "home",
       .want_bridge = "home-{host}",
       .want_command = "h"},
      {.name = "profile names are lower-cased",
       .yaml = "Profiles:\n  Work:\n    COMMAND: agent\n    Args: [a]\n",
       .want_profile = "work",
       .want_bridge = "work-{host}",
       .want_command = "agent",
       .want_args = {"a"}},
      {.name = "--profile compared as typed",
       .yaml = "profiles:\n  Work: {command: agent}\n",
       .profile = "Work",
       .error = "unknown profile \"Work\"; {path} defines work"},
      {.name = "--profile lower-case matches",
       .yaml = "profiles:\n  Work: {command: agent}\n",
       .profile = "work",
       .want_profile = "work",
       .want_bridge = "work-{host}",
       .want_command = "agent"},
      {.name = "claude with env but no command gets the built-in agent",
       .yaml = "profiles:\n  claude:\n    env: [A=1]\n    args: [x]\n",
       .want_profile = "claude",
       .want_bridge = "claude-{host}",
       .want_command = "npx",
       .want_args = kClaudeArgs},
      {.name = "other profile without command",
       .yaml = "profiles:\n  other:\n    args: [x]\n",
       .error = "profile \"other\" has no agent command; set profiles.other.command in {path}"},
      {.name = "declared but empty profile",
       .yaml = "profiles:\n  other:\n",
       .error = "profile \"other\" has no agent command; set profiles.other.command in {path}"},
      {.name = "bridge id with a dot, checked before the command",
       .yaml = "profiles:\n  other:\n    bridge_id: a.b\n",
       .error =
           "bridge_id \"a.b\" for profile \"other\" is not a valid NATS subject token (no dots, spaces, or wildcards)"},
      {.name = "bridge id with a space",
       .yaml = "profiles:\n  w:\n    command: c\n    bridge_id: a b\n",
       .error =
           "bridge_id \"a b\" for profile \"w\" is not a valid NATS subject token (no dots, spaces, or wildcards)"},
      {.name = "bridge id with a star",
       .yaml = "profiles:\n  w:\n    command: c\n    bridge_id: a*\n",
       .error = "bridge_id \"a*\" for profile \"w\" is not a valid NATS subject token (no dots, spaces, or wildcards)"},
      {.name = "bridge id from env, checked",
       .yaml = "profiles:\n  w:\n    command: c\n    bridge_id: ok\n",
       .env = {{"MIRN_ACP_PROFILES_W_BRIDGE_ID", "x>y"}},
       .error =
           "bridge_id \"x>y\" for profile \"w\" is not a valid NATS subject token (no dots, spaces, or wildcards)"},
      {.name = "explicit bridge id and lists split at commas",
       .yaml = "profiles:\n  w:\n    command: c\n    bridge_id: my-bridge\n    args: -y,tool\n    env: \"A=1,B=2\"\n",
       .want_profile = "w",
       .want_bridge = "my-bridge",
       .want_command = "c",
       .want_args = {"-y", "tool"},
       .want_env = {"A=1", "B=2"}},
      {.name = "empty list string",
       .yaml = "profiles:\n  w:\n    command: c\n    args: \"\"\n",
       .want_profile = "w",
       .want_bridge = "w-{host}",
       .want_command = "c"},
      {.name = "values used as written",
       .yaml = "profiles:\n  w:\n    command: ~/bin/$AGENT\n    args: [\"a,b\", 7]\n",
       .want_profile = "w",
       .want_bridge = "w-{host}",
       .want_command = "~/bin/$AGENT",
       .want_args = {"a,b", "7"}},
      {.name = "profile cwd wins",
       .yaml = "default_cwd: /top\nprofiles:\n  w:\n    command: c\n    default_cwd: /own\n",
       .want_profile = "w",
       .want_bridge = "w-{host}",
       .want_cwd = "/own",
       .want_command = "c"},
      {.name = "top-level cwd as fallback",
       .yaml = "default_cwd: /top\nprofiles:\n  w:\n    command: c\n",
       .want_profile = "w",
       .want_bridge = "w-{host}",
       .want_cwd = "/top",
       .want_command = "c"},
      {.name = "env overrides keys the file sets",
       .yaml = "default_cwd: /top\nprofiles:\n  Work:\n    command: c\n    args: [x]\n",
       .env = {{"MIRN_ACP_PROFILES_WORK_COMMAND", "d"},
               {"MIRN_ACP_PROFILES_WORK_ARGS", "p,q"},
               {"MIRN_ACP_DEFAULT_CWD", "/env"},
               {"MIRN_ACP_PROFILES_WORK_DEFAULT_CWD", "/ignored"},
               {"MIRN_ACP_PROFILES_HOME_COMMAND", "ignored"}},
       .want_profile = "work",
       .want_bridge = "work-{host}",
       .want_cwd = "/env",
       .want_command = "d",
       .want_args = {"p", "q"}},
      {.name = "empty env counts as unset",
       .yaml = "profiles:\n  w:\n    command: c\n",
       .env = {{"MIRN_ACP_PROFILES_W_COMMAND", ""}},
       .want_profile = "w",
       .want_bridge = "w-{host}",
       .want_command = "c"},
      {.name = "env replaces a mis-shaped value",
       .yaml = "profiles:\n  w:\n    command: [a]\n",
       .env = {{"MIRN_ACP_PROFILES_W_COMMAND", "fixed"}},
       .want_profile = "w",
       .want_bridge = "w-{host}",
       .want_command = "fixed"},
      {.name = "auth_method from the file",
       .yaml = "profiles:\n  w:\n    command: c\n    Auth_Method: openai-api-key\n",
       .want_profile = "w",
       .want_bridge = "w-{host}",
       .want_command = "c",
       .want_auth = "openai-api-key"},
      {.name = "auth_method overridden by env",
       .yaml = "profiles:\n  w:\n    command: c\n    auth_method: chatgpt\n",
       .env = {{"MIRN_ACP_PROFILES_W_AUTH_METHOD", "codex-api-key"}},
       .want_profile = "w",
       .want_bridge = "w-{host}",
       .want_command = "c",
       .want_auth = "codex-api-key"},
      {.name = "auth_method env cannot add the key",
       .yaml = "profiles:\n  w:\n    command: c\n",
       .env = {{"MIRN_ACP_PROFILES_W_AUTH_METHOD", "codex-api-key"}},
       .want_profile = "w",
       .want_bridge = "w-{host}",
       .want_command = "c"},
      {.name = "built-in claude keeps its auth_method",
       .yaml = "profiles:\n  claude:\n    auth_method: x\n",
       .want_profile = "claude",
       .want_bridge = "claude-{host}",
       .want_command = "npx",
       .want_args = kClaudeArgs,
       .want_auth = "x"},
      {.name = "auth_method given as a list",
       .yaml = "profiles:\n  w:\n    command: c\n    auth_method: [a]\n",
       .error = "parse {path}: "},
      {.name = "empty profiles map gives the built-in",
       .yaml = "profiles: {}\nunknown: [1]\n",
       .want_profile = "claude",
       .want_bridge = "claude-{host}",
       .want_command = "npx",
       .want_args = kClaudeArgs},
      {.name = "empty file",
       .yaml = "# nothing\n",
       .want_profile = "claude",
       .want_bridge = "claude-{host}",
       .want_command = "npx",
       .want_args = kClaudeArgs},
      {.name = "invalid YAML", .yaml = "profiles: [unclosed\n", .error = "read {path}: While parsing config: "},
      {.name = "top level not a map", .yaml = "- a\n- b\n", .error = "read {path}: While parsing config: "},
      {.name = "command given as a list", .yaml = "profiles:\n  w:\n    command: [a, b]\n", .error = "parse {path}: "},
      {.name = "profiles given as a list", .yaml = "profiles: [a]\n", .error = "parse {path}: "},
      {.name = "args given as a map",
       .yaml = "profiles:\n  w:\n    command: c\n    args: {a: b}\n",
       .error = "parse {path}: "},
      {.name = "args with a nested list",
       .yaml = "profiles:\n  w:\n    command: c\n    args: [[a]]\n",
       .error = "parse {path}: "},
  };
  // An empty profile name gives "acp-" plus the mapped host name, and substr(4) cuts off those
  // four characters. A host "dev.box" gives "acp-dev-box" and so "dev-box". The mapping itself is
  // checked separately in DeriveBridgeIDTest.
  const std::string host = DeriveBridgeIDForHost("", Host()).substr(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row instead of the fixture's, so that a "no file" row cannot pick
    // up the YAML of the row before it.
    testsupport::TempDir dir;
    std::string cfg_dir = dir / "cfg";
    std::string path = cfg_dir + "/mirn-acp.yaml";
    // Without YAML not even the directory is created, so these rows cover a missing directory too.
    // A file holding just a comment is a different case with the same result, the built-in
    // profile.
    if (c.yaml) {
      mkdir(cfg_dir.c_str(), 0755);
      testsupport::WriteFile(path, *c.yaml);
    }
    // Scoped to one iteration: the table relies on the variables going away with it. Otherwise
    // "/w" from the second row would turn up as the working directory of later rows.
    testsupport::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);

    auto got = Load(cfg_dir, c.profile);
    if (!c.error.empty()) {
      // The streamed text is evaluated only if the assertion fails, which is exactly when `got`
      // holds a value to read. A failed ASSERT also leaves the whole test, so the remaining rows
      // do not run.
      ASSERT_FALSE(got) << "loaded profile " << got->Profile;
      std::string want = Replace(c.error, "{path}", path);
      // An expected text ending in ": " is a prefix, used where the wording after it comes from an
      // inner error. The size check then makes sure that something does follow. Any other text
      // must match in full.
      if (want.ends_with(": ")) {
        EXPECT_TRUE(got.error().message().starts_with(want)) << got.error().message();
        EXPECT_GT(got.error().message().size(), want.size()) << "the inner error follows";
      } else {
        EXPECT_EQ(got.error().message(), want);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Profile, c.want_profile);
    // An id set explicitly, such as "my-bridge", has no placeholder and is compared unchanged.
    EXPECT_EQ(got->BridgeID, Replace(c.want_bridge, "{host}", host));
    EXPECT_EQ(got->DefaultCwd, c.want_cwd);
    EXPECT_EQ(got->Agent.Command, c.want_command);
    EXPECT_EQ(got->Agent.Args, c.want_args);
    EXPECT_EQ(got->Agent.Env, c.want_env);
    EXPECT_EQ(got->Agent.AuthMethod, c.want_auth);
    // The directory comes back exactly as passed in, also in the rows where it does not exist.
    EXPECT_EQ(got->ConfigDir, cfg_dir);
  }
}

// Covers the settings that are parsed from text into a typed value, and the credentials path. Each
// row adds its lines to the same small profile "w".
TEST_F(LoadTest, DeliverySettings) {
  using std::chrono::milliseconds;
  // Rows are filled by position, so a row that sets a late field must write {} or "" for the ones
  // before it. The defaults are the values Load should give when nothing is set, so short rows
  // check those as well.
  struct DCase {
    std::string name;
    // Appended straight after the keys of profile "w", so each line needs the same four-space
    // indent and a final newline.
    std::string profile_lines;
    std::vector<std::pair<std::string, std::string>> env{};
    std::string error{};  // a part of the error, or empty
    DeliveryMode delivery = DeliveryMode::Core;
    // The constant is in seconds and converts without loss: 600 s becomes 600000 ms.
    milliseconds max_age = kDefaultMaxPromptAge;
    std::string creds{};
  };
  // Units add up: 1m30s is 60000 + 30000 = 90000 ms, and 2h is 2 * 3600 * 1000 = 7200000 ms. A
  // bare number, a zero and the unit "d" are all refused. The rows that use a variable also write
  // the key into the file, since a variable cannot add a missing one.
  const DCase cases[] = {
      {"nothing set: core, ten minutes", ""},
      {"durable, any case", "    delivery: Durable\n", {}, "", DeliveryMode::Durable},
      {"core spelt out", "    delivery: core\n"},
      {"unknown delivery",
       "    delivery: jetstream\n",
       {},
       "delivery \"jetstream\" is neither \"core\" nor \"durable\""},
      {"durable from the environment",
       "    delivery: core\n",
       {{"MIRN_ACP_PROFILES_W_DELIVERY", "durable"}},
       "",
       DeliveryMode::Durable},
      {"max_prompt_age in minutes and seconds",
       "    max_prompt_age: 1m30s\n",
       {},
       "",
       DeliveryMode::Core,
       milliseconds(90000)},
      {"max_prompt_age in milliseconds",
       "    max_prompt_age: 1500ms\n",
       {},
       "",
       DeliveryMode::Core,
       milliseconds(1500)},
      {"max_prompt_age from the environment",
       "    max_prompt_age: 1h\n",
       {{"MIRN_ACP_PROFILES_W_MAX_PROMPT_AGE", "2h"}},
       "",
       DeliveryMode::Core,
       milliseconds(7200000)},
      {"max_prompt_age without a unit", "    max_prompt_age: 600\n", {}, "\"600\" is not a duration"},
      {"cancel_grace without a unit", "    cancel_grace: 5\n", {}, "cancel_grace of profile \"w\""},
      {"session_setup_timeout of nothing",
       "    session_setup_timeout: 0s\n",
       {},
       "session_setup_timeout of profile \"w\""},
      {"max_prompt_age of zero", "    max_prompt_age: 0s\n", {}, "\"0s\" is not a duration"},
      {"max_prompt_age with a bad unit", "    max_prompt_age: 10d\n", {}, "\"10d\" is not a duration"},
      {"credentials file",
       "    nats_credentials: /k/u.creds\n",
       {},
       "",
       DeliveryMode::Core,
       kDefaultMaxPromptAge,
       "/k/u.creds"},
      {"credentials file from the environment",
       "    nats_credentials: /k/u.creds\n",
       {{"MIRN_ACP_PROFILES_W_NATS_CREDENTIALS", "/other.creds"}},
       "",
       DeliveryMode::Core,
       kDefaultMaxPromptAge,
       "/other.creds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is rewritten for every row. Setting default_cwd keeps the missing working
    // directory warning out of these loads.
    WriteYAML("profiles:\n  w:\n    command: agent\n    default_cwd: /w\n" + c.profile_lines);
    testsupport::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto got = Load(Dir(), "");
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // Only a fragment is compared, so the rest of the wording may change. The next check still
      // insists that the message names the file to correct.
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      EXPECT_NE(got.error().message().find(Path()), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Delivery, c.delivery);
    EXPECT_EQ(got->MaxPromptAge, c.max_age);
    EXPECT_EQ(got->NATSCredentials, c.creds);
  }
}

// Loads twice from one directory, first without and then with the two time limits, so it also
// shows that the second Load reads the file again.
TEST_F(LoadTest, TurnBoundsDefaultAndComeFromTheProfile) {
  WriteYAML("profiles:\n  w:\n    command: agent\n    default_cwd: /w\n");
  auto defaults = Load(Dir(), "");
  ASSERT_TRUE(defaults) << defaults.error().message();
  // Compares milliseconds with seconds; chrono converts to a common unit, so 5000 ms equals 5 s.
  EXPECT_EQ(defaults->CancelGrace, kDefaultCancelGrace);
  EXPECT_EQ(defaults->SessionSetup, kDefaultSessionSetup);

  WriteYAML(
      "profiles:\n  w:\n    command: agent\n    default_cwd: /w\n    cancel_grace: 1500ms\n"
      "    session_setup_timeout: 2m\n");
  auto set = Load(Dir(), "");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->CancelGrace, std::chrono::milliseconds(1500));
  EXPECT_EQ(set->SessionSetup, std::chrono::milliseconds(120000));
}

TEST_F(LoadTest, WarnsOnlyWithoutWorkingDirectory) {
  // Nothing has been written yet, so this loads the built-in claude profile, which has no working
  // directory. The missing directory is a warning and not an error: Load still succeeds.
  ASSERT_TRUE(Load(Dir(), ""));
  std::string log = Log();
  EXPECT_NE(log.find(R"("level":"warn")"), std::string::npos) << log;
  // The match spans two neighbouring fields, so it fixes their order too: "profile" comes directly
  // before "time".
  EXPECT_NE(log.find(R"("profile":"claude","time":)"), std::string::npos) << log;
  // The closing "} in the pattern requires the message to be the last field of the log line.
  EXPECT_NE(
      log.find(
          R"("message":"profile has no default_cwd; conversations without their own working directory will fail"})"),
      std::string::npos)
      << log;

  WriteYAML("profiles:\n  w:\n    command: c\n    default_cwd: /x\n");
  // The first warning is still in the captured log, so the check is that it does not grow, not
  // that it is empty.
  size_t before = Log().size();
  ASSERT_TRUE(Load(Dir(), ""));
  EXPECT_EQ(Log().size(), before) << "nothing logged when a working directory is set";
}

TEST_F(LoadTest, ReadFailureOtherThanMissing) {
  mkdir(Dir().c_str(), 0755);
  // Reading a directory as a file fails even for root, which a file without read permission would
  // not. The built-in profile is a fallback for a missing file only; other read errors must reach
  // the caller.
  mkdir(Path().c_str(), 0755);  // the file is a directory
  auto got = Load(Dir(), "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read " + Path() + ": is a directory");
}

TEST_F(LoadTest, ConfigDirResolution) {
  // With an empty directory argument Load turns to this variable, and ConfigDir reports the
  // directory it resolved to.
  env_.Set("MIRN_CONFIG_DIR", Dir());
  WriteYAML("profiles:\n  w:\n    command: c\n");
  auto got = Load("", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ConfigDir, Dir());
  EXPECT_EQ(got->Profile, "w");

  // An empty value has to count as unset here, or the lookup would not get as far as
  // XDG_CONFIG_HOME.
  env_.Set("MIRN_CONFIG_DIR", "");
  // A relative path is refused rather than taken from the current directory, so the result does
  // not depend on where the bridge was started.
  env_.Set("XDG_CONFIG_HOME", "relative");
  got = Load("", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "resolve config dir: path in $XDG_CONFIG_HOME is relative");
}

TEST(SelectProfileTest, Table) {
  // Only the keys matter to the selection, so the profiles stay empty. std::map orders them by
  // byte value, which puts "C" before "a" and fixes the order of names in the messages.
  std::map<std::string, profile> none, one{{"b", {}}}, three{{"b", {}}, {"a", {}}, {"C", {}}};
  struct Case {
    const std::map<std::string, profile>* profiles;
    std::string want;
    std::string result;
    std::string error;
  };
  // Names are compared as typed, so "B" does not find "b". An empty name is accepted only with
  // exactly one profile: none at all gives the same "choose one" error as three. A quote inside
  // the wanted name is escaped in the message.
  const Case cases[] = {
      {&one, "", "b", ""},
      {&one, "b", "b", ""},
      {&one, "B", "", "unknown profile \"B\"; /p defines b"},
      {&three, "a", "a", ""},
      {&three, "", "", "/p defines 3 profiles (C, a, b); choose one with --profile"},
      {&three, "x\"y", "", "unknown profile \"x\\\"y\"; /p defines C, a, b"},
      {&none, "", "", "/p defines 0 profiles (); choose one with --profile"},
  };
  for (const Case& c : cases) {
    auto got = selectProfile(*c.profiles, c.want, "/p");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.result);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Checks the mapping with given host names, so the expected ids do not depend on the machine
// running the test.
TEST(DeriveBridgeIDTest, Table) {
  struct Case {
    std::string profile, host, want;
  };
  // Profile and host are mapped alike: "My Work" and "a*b>c\td" give "My-Work" and "a-b-c-d",
  // joined by another '-'. An empty profile becomes "acp" and an empty host "unknown".
  const Case cases[] = {
      {"claude", "dev.box", "claude-dev-box"},    {"", "", "acp-unknown"},   {"", "h", "acp-h"},
      {"My Work", "a*b>c\td", "My-Work-a-b-c-d"}, {"x\r", "h\n", "x\r-h\n"},  // kept, so the validity check refuses
                                                                              // them
  };
  for (const Case& c : cases) EXPECT_EQ(DeriveBridgeIDForHost(c.profile, c.host), c.want);
  // Ties the variant that looks up the host name itself to the one tested above.
  EXPECT_EQ(DeriveBridgeID("p"), DeriveBridgeIDForHost("p", Host()));
}

}  // namespace
}  // namespace mirn::config
