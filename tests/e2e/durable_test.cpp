// Durable delivery with the real mirn-acp binary, real nats-servers with
// JetStream and the SDK-built test agent: the stream the bridge needs, a
// platform subscriber that catches up from the stream, prompts that wait
// on the stream while the bridge is away (and expire), turns cut by a
// killed bridge, a nats-server killed mid-turn, and a three-server cluster
// whose stream leader is killed mid-turn.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/bridge_env.hpp"
#include "tests/support/bus_request.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/jetstream.hpp"

namespace mirn::testsupport {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kStream = "MIRN";
constexpr const char* kResults = "mirn.acp.u1.b1.*.result";
constexpr const char* kConsumer = "mirn-acp-u1-b1";
// The stream subject docs/DURABLE.md gives: the input and result subjects
// of the user's bridges (six tokens), and not their ping and discover ones.
const std::vector<std::string> kBridgeSubjects = {"mirn.acp.u1.*.*.*"};

std::string DurableProfile(const BridgeEnv& env, const std::string& extra = "") {
  return env.TestAgentYaml() + "    delivery: durable\n" + extra;
}

// A bridge environment whose nats-server runs JetStream on a store of its
// own, with the platform's stream for every mirn.acp subject.
struct DurableEnv {
  explicit DurableEnv(bool with_stream = true) : env(BusSetup{.server_args = JetStreamArgs(store.path())}) {
    if (with_stream) AddStream(env.bus(), kStream, kBridgeSubjects);
    env.WriteConfig(DurableProfile(env));
  }
  TempDir store;
  BridgeEnv env;
};

// Whether the last of `messages` is the result of `turn`.
bool EndsWithResult(const std::vector<Stored>& messages, const std::string& turn) {
  if (messages.empty()) return false;
  const json& m = messages.back().envelope;
  return m.value("type", "") == "result" && m.value("turn_id", "") == turn;
}

// The texts of the message chunks of `turn`, in order.
std::vector<std::string> ChunkTexts(const std::vector<Stored>& messages, const std::string& turn) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.envelope.value("turn_id", "") != turn || m.envelope.value("type", "") != "update") continue;
    const json& p = m.envelope["payload"];
    if (p.value("kind", "") == "message_chunk") out.push_back(p.value("text", ""));
  }
  return out;
}

// The stored messages in the order the bridge handed them over: message ids
// grow with each message the bridge makes.
std::vector<Stored> InHandOverOrder(std::vector<Stored> messages) {
  std::stable_sort(messages.begin(), messages.end(), [](const Stored& a, const Stored& b) {
    return a.envelope.value("message_id", "") < b.envelope.value("message_id", "");
  });
  return messages;
}

// How the stream's order differs from the hand-over order ("" when it keeps
// it, but for what the NATS client's write buffer held when its socket broke).
std::string OrderFault(const std::vector<Stored>& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m.envelope.value("message_id", ""));
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  std::vector<size_t> positions;
  for (const auto& id : ids) {
    positions.push_back(size_t(std::lower_bound(sorted.begin(), sorted.end(), id) - sorted.begin()));
  }
  // An update envelope is more than 200 bytes on the wire.
  return StreamOrderFault(positions, ids.size(), InClientWriteBuffer(200));
}

// The message ids that occur more than once.
std::vector<std::string> Repeated(const std::vector<Stored>& messages) {
  std::map<std::string, int> seen;
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (++seen[m.envelope.value("message_id", "")] == 2) out.push_back(m.envelope.value("message_id", ""));
  }
  return out;
}

// Where `got` first differs from `want` ("" when it does not): the whole
// lists would be too long to read.
std::string FirstDifference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    const std::string g = i < got.size() ? got[i] : "(nothing)";
    const std::string w = i < want.size() ? want[i] : "(nothing)";
    if (g != w) return "at " + std::to_string(i) + " of " + std::to_string(got.size()) + ": " + g + " instead of " + w;
  }
  return "";
}

// "c<from>," … "c<to-1>,".
std::vector<std::string> Chunks(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("c" + std::to_string(i) + ",");
  return out;
}

// A turn that streams, asks, and streams on once answered: a server killed
// right after the answer dies with most of the turn still to come.
const char* const kAskMidTurn = "stream 1000\npermission\nstream 10000";

// The texts of kAskMidTurn's updates, in order, when the question is allowed.
std::vector<std::string> AskMidTurnTexts() {
  std::vector<std::string> want = Chunks(0, 1000);
  want.push_back("permission:selected:allow");
  for (auto& c : Chunks(0, 10000)) want.push_back(c);
  return want;
}

// The prompts the agent was given that hold `text`.
size_t AgentPrompts(const BridgeEnv& env, const std::string& text) {
  size_t n = 0;
  std::istringstream in(ReadFile(env.agentLog()));
  std::string line;
  while (std::getline(in, line)) {
    n += line.find("\"session/prompt\"") != std::string::npos && line.find(text) != std::string::npos;
  }
  return n;
}

// ------------------------------------------------------------------ the stream

TEST(Durable, StartFailsWithoutAStreamForTheBridgesSubjects) {
  const std::string both = "\"mirn.acp.u1.b1.*.result\", \"mirn.acp.u1.b1.*.input\"";
  struct Case {
    std::string name;
    bool jetstream;
    std::vector<std::string> stream_subjects;  // empty: no stream
    std::string error;
  };
  const Case cases[] = {
      {"JetStream without a stream", true, {}, "durable delivery: no JetStream stream captures " + both},
      {"a stream of the results only", true, {kResults}, "durable delivery: no JetStream stream captures " + both},
      {"a stream of another bridge",
       true,
       {"mirn.acp.u1.b2.>"},
       "durable delivery: no JetStream stream captures " + both},
      {"no JetStream on the server", false, {}, "durable delivery: JetStream is not available on the bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir store;
    BridgeEnv env(BusSetup{.server_args = c.jetstream ? JetStreamArgs(store.path()) : std::vector<std::string>{}});
    if (!c.stream_subjects.empty()) AddStream(env.bus(), kStream, c.stream_subjects);
    env.WriteConfig(DurableProfile(env));
    RunResult r = env.Run("serve", {}, 20s);
    EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.err;
    auto failed = env.LogWith("command failed");
    ASSERT_EQ(failed.size(), 1u) << r.err;
    const std::string error = failed[0].value("error", "");
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_NE(error.find("mirn.acp.u1.b1.*.input"), std::string::npos) << error;
    EXPECT_TRUE(env.LogWith("mirn-acp ready").empty());
  }
}

// The report line of the check `name`.
std::string ReportLine(const std::string& out, const std::string& name) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" " + name + ": ") != std::string::npos) return line;
  }
  return "";
}

TEST(Durable, DoctorShowsTheStreamOrWhatToCreate) {
  DurableEnv d(/*with_stream=*/false);
  RunResult missing = d.env.Run("doctor", {}, 60s);
  EXPECT_TRUE(missing.status.exited && missing.status.code == 1) << missing.out;
  const std::string line = ReportLine(missing.out, "delivery");
  EXPECT_NE(line.find("no JetStream stream captures \"mirn.acp.u1.b1.*.result\", \"mirn.acp.u1.b1.*.input\""),
            std::string::npos)
      << missing.out;
  EXPECT_NE(line.find("the platform must create a JetStream stream"), std::string::npos) << line;
  EXPECT_NE(line.find("TROUBLESHOOTING.md#durable-delivery"), std::string::npos) << line;

  EXPECT_NE(line.find("\"mirn.acp.u1.*.*.*\""), std::string::npos) << line;

  AddStream(d.env.bus(), kStream, kBridgeSubjects);
  RunResult found = d.env.Run("doctor", {}, 60s);
  const std::string found_line = ReportLine(found.out, "delivery");
  EXPECT_NE(found_line.find("durable: stream MIRN (1 replica) captures"), std::string::npos) << found.out;
  EXPECT_NE(found_line.find("input consumer mirn-acp-u1-b1 is made at the bridge's first start"), std::string::npos)
      << found_line;
}

// A stream on every subject of the user also captures the ping and
// discover requests and answers them with its acknowledgement. Doctor and
// serve say so; doctor takes no acknowledgement for a bridge's answer.
TEST(Durable, AStreamThatCapturesPingAndDiscoverIsCalledOutAndAnswersForNoBridge) {
  {
    DurableEnv documented;
    EXPECT_TRUE(GatherAnswers(documented.env.nats().URL(), "mirn.acp.u1.b1.ping", 0).empty());
    EXPECT_TRUE(GatherAnswers(documented.env.nats().URL(), "mirn.acp.u1.discover", 0).empty());
  }
  DurableEnv d(/*with_stream=*/false);
  AddStream(d.env.bus(), kStream, {"mirn.acp.u1.>"});
  RunResult r = d.env.Run("doctor", {}, 60s);
  EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.out;
  const std::string delivery = ReportLine(r.out, "delivery");
  EXPECT_NE(delivery.find("stream MIRN captures mirn.acp.u1.b1.ping or mirn.acp.u1.discover"), std::string::npos)
      << r.out;
  EXPECT_NE(delivery.find("\"mirn.acp.u1.*.*.*\""), std::string::npos) << delivery;
  // No phantom bridge: nobody runs b1 here.
  EXPECT_EQ(r.out.find("another machine"), std::string::npos) << r.out;
  EXPECT_NE(ReportLine(r.out, "running bridge").find("nobody answers ping"), std::string::npos) << r.out;
  EXPECT_NE(ReportLine(r.out, "discover").find("no bridge of user u1 answers"), std::string::npos) << r.out;

  auto serve = d.env.StartServing();
  auto warned = d.env.LogWith(
      "a JetStream stream captures the bridge's ping or discover subject: it answers those requests with its "
      "acknowledgement; give the stream the input and result subjects only (see docs/DURABLE.md)");
  ASSERT_EQ(warned.size(), 1u) << ReadFile(d.env.logPath());
  EXPECT_EQ(warned[0].value("streams", ""), "MIRN");
  EXPECT_EQ(warned[0].value("level", ""), "warn");
  // The bridge's own answer still is the one doctor reports.
  RunResult running = d.env.Run("doctor", {}, 60s);
  EXPECT_NE(ReportLine(running.out, "running bridge").find("it answers ping as profile \"test\""), std::string::npos)
      << running.out;
}

// ------------------------------------------------------------------ a lost consumer or stream

TEST(Durable, AnInputThatLosesItsConsumerOrStreamMakesItAgainAndServes) {
  struct Case {
    std::string name;
    bool whole_stream;  // the stream is deleted, then made again
    std::string warn;
  };
  const Case cases[] = {
      {"the consumer deleted", false, "durable input lost its consumer; making it again"},
      {"the stream deleted, then made again", true,
       "durable input lost its stream; making its consumer again once a stream is back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DurableEnv d;
    auto serve = d.env.StartServing();
    d.env.SendPrompt("c1", "t1", "say before");
    ASSERT_FALSE(d.env.WaitResult("t1", 60s).is_null());

    const auto lost = std::chrono::steady_clock::now();
    if (c.whole_stream) {
      DeleteStream(d.env.bus(), kStream);
      ASSERT_TRUE(d.env.WaitLog(c.warn, 1, 30s)) << ReadFile(d.env.logPath());
      // Meanwhile no stream captures the input: the bridge keeps trying.
      ASSERT_TRUE(d.env.WaitLog("durable input cannot make its consumer yet; trying again", 1, 30s));
      AddStream(d.env.bus(), kStream, kBridgeSubjects);
    } else {
      DeleteConsumer(d.env.bus(), kStream, kConsumer);
    }
    // With the consumer gone the prompt waits in the stream; the consumer
    // made again delivers it.
    d.env.SendPrompt("c1", "t2", "say after");
    const json result = d.env.WaitResult("t2", 60s);
    ASSERT_FALSE(result.is_null()) << ReadFile(d.env.logPath());
    std::cout << c.name << ": prompt served again "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count()
              << " s after the loss\n";
    EXPECT_EQ(result["payload"].value("answer", ""), "after");
    const auto warned = d.env.LogWith(c.warn);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].value("level", ""), "warn");
    EXPECT_EQ(warned[0].value("consumer", ""), kConsumer);
    EXPECT_EQ(d.env.LogWith("durable input serves again").size(), 1u);
    EXPECT_TRUE(HasConsumer(d.env.bus(), kStream, kConsumer));
    EXPECT_EQ(AgentPrompts(d.env, "say before"), 1u);
    EXPECT_EQ(AgentPrompts(d.env, "say after"), 1u);
  }
}

TEST(Durable, DoctorChecksTheConsumerAndTheStreamAsTheServerHoldsThemNow) {
  DurableEnv d;
  auto serve = d.env.StartServing();
  // Frozen, the bridge cannot make its consumer again while doctor looks.
  ASSERT_EQ(kill(serve->pid(), SIGSTOP), 0);
  DeleteConsumer(d.env.bus(), kStream, kConsumer);
  RunResult gone = d.env.Run("doctor", {}, 60s);
  EXPECT_TRUE(gone.status.exited && gone.status.code == 1) << gone.out;
  EXPECT_NE(
      ReportLine(gone.out, "delivery").find("but the running bridge's input consumer mirn-acp-u1-b1 does not exist"),
      std::string::npos)
      << gone.out;

  DeleteStream(d.env.bus(), kStream);
  RunResult no_stream = d.env.Run("doctor", {}, 60s);
  EXPECT_NE(ReportLine(no_stream.out, "delivery").find("no JetStream stream captures"), std::string::npos)
      << no_stream.out;

  ASSERT_EQ(kill(serve->pid(), SIGCONT), 0);
  AddStream(d.env.bus(), kStream, kBridgeSubjects);
  ASSERT_TRUE(d.env.WaitLog("durable input serves again", 1, 60s)) << ReadFile(d.env.logPath());
  RunResult back = d.env.Run("doctor", {}, 60s);
  EXPECT_NE(ReportLine(back.out, "delivery").find("input consumer mirn-acp-u1-b1: 0 waiting, 0 unacknowledged"),
            std::string::npos)
      << back.out;
}

// ------------------------------------------------------------------ catching up

TEST(Durable, ASubscriberAwayMidTurnCatchesUpFromTheStream) {
  DurableEnv d;
  auto serve = d.env.StartServing();
  d.env.SendPrompt("c1", "t1", "stream 1000\npermission\nstream 1000");

  // The platform reads the conversation until the permission question…
  auto first = ReadStream(
      d.env.bus(), kStream, "mirn.acp.u1.b1.c1.result", 1,
      [](const std::vector<Stored>& got) {
        return !got.empty() && got.back().envelope.value("type", "") == "permission_request";
      },
      15s);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.back().envelope.value("type", ""), "permission_request");
  const uint64_t last_seen = first.back().seq;
  const std::string permission = first.back().envelope["payload"].value("permission_id", "");

  // … and is away while the user answers and the turn ends.
  d.env.SendInput("c1", PermissionResponse("t1", permission, {{"option_id", "allow"}}));
  ASSERT_FALSE(d.env.WaitResult("t1", 120s).is_null());

  // Back, it reads from the last sequence it saw: the rest, once, in order.
  auto rest = ReadStream(
      d.env.bus(), kStream, "mirn.acp.u1.b1.c1.result", last_seen + 1,
      [](const std::vector<Stored>& got) { return EndsWithResult(got, "t1"); }, 60s);
  ASSERT_TRUE(EndsWithResult(rest, "t1"));
  EXPECT_EQ(ChunkTexts(first, "t1"), Chunks(0, 1000));
  std::vector<std::string> after = {"permission:selected:allow"};
  for (auto& c : Chunks(0, 1000)) after.push_back(c);
  EXPECT_EQ(FirstDifference(ChunkTexts(rest, "t1"), after), "");
  std::vector<Stored> all = first;
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_TRUE(Repeated(all).empty());
  EXPECT_EQ(rest.back().envelope.value("type", ""), "result");
  EXPECT_EQ(rest.back().envelope["payload"].value("stop_reason", ""), "end_turn");
  for (size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1].seq, all[i].seq);
}

// ------------------------------------------------------------------ prompts while away

TEST(Durable, PromptsSentWhileTheBridgeIsAwayRunWhenItReturnsAndOldOnesExpire) {
  DurableEnv d;
  // Long enough that the fresh prompts below stay younger than it while a
  // loaded machine starts the bridge again.
  const std::string max_age = "15s";
  d.env.WriteConfig(DurableProfile(d.env, "    max_prompt_age: " + max_age + "\n"));
  // A first start makes the bridge's consumer and an agent session that
  // the later prompts of c1 go on in (so that they run one after the other).
  std::string session;
  {
    auto serve = d.env.StartServing();
    d.env.SendPrompt("c1", "t0", "say hello");
    const json started = d.env.WaitType("t0", "session_started", 60s);
    ASSERT_FALSE(started.is_null()) << ReadFile(d.env.logPath());
    session = started["payload"].value("acp_session_id", "");
    ASSERT_FALSE(d.env.WaitResult("t0").is_null());
    serve->Signal(SIGTERM);
    ASSERT_TRUE(serve->Wait(10s));
  }
  const json on_session = {{"acp_session_id", session}};
  const uint64_t before = StreamMessages(d.env.bus(), kStream);

  // Sent while the bridge is away: one prompt that will be too old …
  d.env.SendPrompt("c2", "old", "say stale question");
  ASSERT_TRUE(Eventually([&] { return StreamMessages(d.env.bus(), kStream) == before + 1; }));
  const auto sent = std::chrono::system_clock::now();
  ASSERT_TRUE(Eventually([&] { return std::chrono::system_clock::now() - sent > 15500ms; }, 30s));
  // … and three fresh ones on two conversations.
  d.env.SendPrompt("c1", "t1", "say first", on_session);
  d.env.SendPrompt("c2", "t2", "say second");
  d.env.SendPrompt("c1", "t3", "say third", on_session);
  ASSERT_TRUE(Eventually([&] { return StreamMessages(d.env.bus(), kStream) == before + 4; }));

  d.env.ForgetResults();
  auto serve = d.env.StartServing();
  for (const char* turn : {"t1", "t2", "t3", "old"}) ASSERT_FALSE(d.env.WaitResult(turn).is_null()) << turn;

  std::vector<std::string> c1_results;
  for (const auto& p : d.env.Results("c1")) {
    if (p.envelope.value("type", "") == "result") c1_results.push_back(p.envelope.value("turn_id", ""));
  }
  // Both of c1's prompts ran once, in the order they were sent.
  EXPECT_EQ(c1_results, (std::vector<std::string>{"t1", "t3"}));
  // The answer of a result, or the whole result when it has none.
  auto answer = [&](const std::string& turn) {
    const json r = d.env.WaitResult(turn);
    return r.contains("payload") ? r["payload"].value("answer", "") : r.dump();
  };
  EXPECT_EQ(answer("t1"), "first");
  EXPECT_EQ(answer("t2"), "second");
  EXPECT_EQ(answer("t3"), "third");

  const json old = d.env.WaitResult("old");
  const std::string error = old.value("error", "");
  EXPECT_NE(error.find("expired"), std::string::npos) << error;
  EXPECT_NE(error.find("the bridge was offline"), std::string::npos) << error;
  EXPECT_NE(error.find("prompt sent at 20"), std::string::npos) << error;
  EXPECT_EQ(AgentPrompts(d.env, "stale question"), 0u);
}

// ------------------------------------------------------------------ a killed bridge

TEST(Durable, ATurnCutByAKilledBridgeGetsItsErrorResultAtTheNextStart) {
  DurableEnv d;
  {
    auto serve = d.env.StartServing();
    d.env.SendPrompt("c1", "t1", "say before\npermission\nsay after");
    ASSERT_FALSE(d.env.WaitType("t1", "permission_request").is_null());
    serve->Signal(SIGKILL);
    ASSERT_TRUE(serve->Wait(10s));
  }
  EXPECT_TRUE(d.env.WaitResult("t1", 500ms).is_null()) << "no result before the next start";

  auto serve = d.env.StartServing();
  const json result = d.env.WaitResult("t1");
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result.value("error", ""), "the bridge stopped during this turn");
  EXPECT_FALSE(result.contains("payload") && result["payload"].contains("answer"));
  // It is not run again: the agent saw the prompt once, and a third start
  // has nothing left to answer.
  EXPECT_EQ(AgentPrompts(d.env, "say before"), 1u);
  serve->Signal(SIGTERM);
  ASSERT_TRUE(serve->Wait(10s));
  d.env.ForgetResults();
  auto again = d.env.StartServing();
  d.env.SendPrompt("c1", "t2", "say next");
  ASSERT_FALSE(d.env.WaitResult("t2").is_null());
  EXPECT_TRUE(d.env.TurnMessages("t1").empty());
}

// ------------------------------------------------------------------ the journal

std::string JournalFile(const BridgeEnv& env) { return env.dir() + "/var/mirn-acp-test.turns"; }

TEST(Durable, AJournalThatIsNoFileOfItsOwnFailsTheStartAtOnceAndTouchesNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::string& journal, const std::string& elsewhere)> make;
    std::string error;  // after "turn journal <path>: "
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& j, const std::string&) { ASSERT_EQ(mkfifo(j.c_str(), 0600), 0); },
       "is a FIFO, not a regular file: remove it"},
      {"a link to a file elsewhere",
       [](const std::string& j, const std::string& elsewhere) { ASSERT_EQ(symlink(elsewhere.c_str(), j.c_str()), 0); },
       "is a symbolic link; the journal must be a file of its own: remove the link"},
      {"a directory", [](const std::string& j, const std::string&) { ASSERT_EQ(mkdir(j.c_str(), 0700), 0); },
       "is a directory, not a regular file: remove it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DurableEnv d;
    const std::string elsewhere = d.env.dir() + "/precious";
    WriteFile(elsewhere, "{\"begin\":\"not-ours\",\"conversation_id\":\"c9\"}\n");
    mkdir((d.env.dir() + "/var").c_str(), 0700);
    c.make(JournalFile(d.env), elsewhere);
    RunResult r = d.env.Run("serve", {}, 20s);
    ASSERT_FALSE(r.timed_out) << "serve blocked on the journal";
    EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.err;
    auto failed = d.env.LogWith("command failed");
    ASSERT_EQ(failed.size(), 1u) << ReadFile(d.env.logPath());
    EXPECT_EQ(failed[0].value("error", ""), "turn journal " + JournalFile(d.env) + ": " + c.error);
    EXPECT_TRUE(d.env.LogWith("mirn-acp ready").empty());
    EXPECT_EQ(ReadFile(elsewhere), "{\"begin\":\"not-ours\",\"conversation_id\":\"c9\"}\n");
    EXPECT_TRUE(d.env.WaitResult("not-ours", 0ms).is_null());
  }
}

// A link where the journal's temporary file went in earlier versions
// (<journal>.tmp) is swept, and what it points to is left as it was.
TEST(Durable, ALinkedTemporaryJournalFileIsRemovedWithoutTouchingItsTarget) {
  DurableEnv d;
  const std::string elsewhere = d.env.dir() + "/precious";
  WriteFile(elsewhere, "keep me\n");
  mkdir((d.env.dir() + "/var").c_str(), 0700);
  const std::string tmp = JournalFile(d.env) + ".tmp";
  ASSERT_EQ(symlink(elsewhere.c_str(), tmp.c_str()), 0);
  WriteFile(JournalFile(d.env), "{\"begin\":\"t0\",\"conversation_id\":\"c1\"}\n");

  auto serve = d.env.StartServing();
  EXPECT_FALSE(d.env.WaitResult("t0").is_null()) << "the journal was read";
  EXPECT_EQ(ReadFile(elsewhere), "keep me\n");
  struct stat st {};
  EXPECT_NE(lstat(tmp.c_str(), &st), 0) << "the stale link is still there";
  ASSERT_EQ(lstat(JournalFile(d.env).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A journal of 60,000 unfinished turns: a start answers the 1,024 newest
// by their prompts and expires the rest, with one warn line.
TEST(Durable, AStartAnswersAtMostTheNewestUnfinishedTurnsOfAHugeJournal) {
  DurableEnv d;
  mkdir((d.env.dir() + "/var").c_str(), 0700);
  constexpr int kTurns = 60000;
  constexpr int kAnswered = 1024;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string journal;
  // Written newest first, so that the order of the lines is not the age.
  for (int i = kTurns - 1; i >= 0; --i) {
    journal += "{\"begin\":\"t" + std::to_string(i) + "\",\"conversation_id\":\"c" + std::to_string(i % 7) +
               "\",\"sent_at\":" + std::to_string(now - kTurns + i) + "}\n";
  }
  WriteFile(JournalFile(d.env), journal);

  const auto started = std::chrono::steady_clock::now();
  auto serve = d.env.StartServing();
  std::cout << "a journal of " << kTurns << " unfinished turns: ready after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
  auto warned =
      d.env.LogWith("turn journal holds more unfinished turns than a start answers; the oldest expire unanswered");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].value("expired", 0), kTurns - kAnswered);
  EXPECT_EQ(warned[0].value("answered", 0), kAnswered);
  EXPECT_EQ(warned[0].value("newest_expired_prompt_unix", int64_t(0)), now - kAnswered - 1);

  ASSERT_FALSE(d.env.WaitResult("t" + std::to_string(kTurns - 1), 60s).is_null());
  ASSERT_FALSE(d.env.WaitResult("t" + std::to_string(kTurns - kAnswered), 60s).is_null());
  size_t results = 0;
  std::string oldest;
  for (const auto& p : d.env.Results()) {
    if (p.envelope.value("type", "") != "result") continue;
    ++results;
    const std::string turn = p.envelope.value("turn_id", "");
    if (std::stoi(turn.substr(1)) < kTurns - kAnswered) oldest = turn;
  }
  EXPECT_EQ(results, size_t(kAnswered));
  EXPECT_EQ(oldest, "") << "an expired turn was answered";
  // The journal was rewritten with the kept turns only.
  size_t lines = 0;
  std::istringstream in(ReadFile(JournalFile(d.env)));
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_LE(lines, size_t(2 * kAnswered));
}

// ------------------------------------------------------------------ a killed server

TEST(Durable, ANatsServerKilledMidTurnLosesNothingAndRepeatsNothing) {
  DurableEnv d;
  auto serve = d.env.StartServing();
  d.env.SendPrompt("c1", "t1", kAskMidTurn);
  ASSERT_FALSE(d.env.WaitType("t1", "permission_request").is_null());
  auto asked = ReadStream(
      d.env.bus(), kStream, "mirn.acp.u1.b1.c1.result", 1,
      [](const std::vector<Stored>& got) {
        return !got.empty() && got.back().envelope.value("type", "") == "permission_request";
      },
      15s);
  ASSERT_FALSE(asked.empty());
  const std::string permission = asked.back().envelope["payload"].value("permission_id", "");

  // The answer starts the second half; the server dies while it streams and
  // comes back on the same store.
  d.env.SendInput("c1", PermissionResponse("t1", permission, {{"option_id", "allow"}}));
  ASSERT_TRUE(d.env.WaitCount("t1", "update", 1100));
  d.env.nats().Stop();
  ASSERT_TRUE(d.env.WaitResult("t1", 0ms).is_null()) << "the server must die while the turn streams";
  ASSERT_TRUE(d.env.nats().Start());

  auto all = ReadStream(
      d.env.bus(), kStream, "mirn.acp.u1.b1.c1.result", 1,
      [](const std::vector<Stored>& got) { return EndsWithResult(got, "t1"); }, 30s);
  ASSERT_TRUE(EndsWithResult(all, "t1"));
  EXPECT_TRUE(Repeated(all).empty());
  // Every update once, in the order the agent sent them: what was sent
  // again went before anything newer.
  EXPECT_EQ(FirstDifference(ChunkTexts(InHandOverOrder(all), "t1"), AskMidTurnTexts()), "");
  EXPECT_EQ(OrderFault(all), "");
  // The messages the dead server had not stored went again.
  EXPECT_FALSE(d.env.LogWith("durable publish not acknowledged; sending again").empty());
}

TEST(Durable, AClusterThatLosesItsStreamLeaderMidTurnStoresEveryUpdateOnceInOrder) {
  NatsCluster cluster({}, /*jetstream=*/true);
  BridgeEnv env(BusSetup{.url = cluster.URLs()});
  AddStream(env.bus(), kStream, kBridgeSubjects, 3);
  env.WriteConfig(DurableProfile(env));
  auto serve = env.StartServing();
  // The leader is looked up while the turn waits for an answer, so that it
  // dies a moment after the stream goes on, with most of the turn to come
  // (looked up mid-stream, a fast machine had ended the turn before it died).
  env.SendPrompt("c1", "t1", kAskMidTurn);
  const json asked = env.WaitType("t1", "permission_request");
  ASSERT_FALSE(asked.is_null());
  const std::string leader = StreamLeader(env.bus(), kStream);
  const int dead = cluster.IndexOf(leader);
  ASSERT_GE(dead, 0) << "leader " << leader;
  env.SendInput("c1", PermissionResponse("t1", asked["payload"].value("permission_id", ""), {{"option_id", "allow"}}));
  ASSERT_TRUE(env.WaitCount("t1", "update", 1100));
  cluster.server(size_t(dead)).Stop();
  ASSERT_TRUE(env.WaitResult("t1", 0ms).is_null()) << "the leader must die while the turn streams";

  // The two servers left elect a new leader (on a loaded machine, under a
  // sanitizer, the election alone has taken more than 30 s); the stream has
  // it all.
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string now = StreamLeader(env.bus(), kStream);
        return !now.empty() && now != leader;
      },
      90s));
  auto all = ReadStream(
      env.bus(), kStream, "mirn.acp.u1.b1.c1.result", 1,
      [](const std::vector<Stored>& got) { return EndsWithResult(got, "t1"); }, 60s);
  ASSERT_TRUE(EndsWithResult(all, "t1"));
  EXPECT_EQ(all.back().envelope["payload"].value("stop_reason", ""), "end_turn");
  EXPECT_TRUE(Repeated(all).empty());
  EXPECT_EQ(FirstDifference(ChunkTexts(InHandOverOrder(all), "t1"), AskMidTurnTexts()), "");
  EXPECT_EQ(OrderFault(all), "");
  EXPECT_FALSE(env.LogWith("durable publish not acknowledged; sending again").empty());
}

// ------------------------------------------------------------------ credentials files

// An operator-mode nats-server's configuration and credentials, made by
// tests/creds/make_operator.mjs with the official NATS JWT and nkeys libraries.
struct Operator {
  Operator() {
    Command cmd;
    cmd.path = "/usr/bin/env";
    cmd.args = {"node", std::string(MIRN_TEST_SOURCE_DIR) + "/tests/creds/make_operator.mjs", dir.path()};
    RunResult r = Run(cmd, 30s);
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.err;
  }
  std::string conf() const { return dir / "server.conf"; }
  std::string user() const { return dir / "user.creds"; }
  std::string stranger() const { return dir / "stranger.creds"; }
  std::vector<std::string> secrets() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir / "seeds.txt"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  TempDir dir;
};

TEST(Credentials, ABridgeSignsInWithACredentialsFileOfAnOperatorModeServer) {
  Operator op;
  BridgeEnv env(BusSetup{.server_args = {"-c", op.conf()}, .platform_credentials = op.user()});
  for (const auto& s : op.secrets()) env.secrets().Add(s);
  env.WriteConfig(env.TestAgentYaml() + "    nats_credentials: " + op.user() + "\n");
  auto serve = env.StartServing();
  env.SendPrompt("c1", "t1", "say signed in");
  const json result = env.WaitResult("t1");
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result["payload"].value("answer", ""), "signed in");
}

TEST(Credentials, AFileThatCannotBeUsedFailsTheStartNamingTheFileNotItsContent) {
  Operator op;
  const std::string loose = op.dir / "loose.creds";
  WriteFile(loose, ReadFile(op.user()));
  chmod(loose.c_str(), 0644);
  const std::string garbage = op.dir / "garbage.creds";
  WriteFile(garbage, "-----BEGIN NATS USER JWT-----\nnot a jwt\n");
  chmod(garbage.c_str(), 0600);
  const std::string missing = op.dir / "missing.creds";
  struct Case {
    std::string name, file, error;
  };
  const Case cases[] = {
      {"missing", missing, "nats: credentials file " + missing + ": no such file or directory"},
      {"readable by others", loose, "nats: credentials file " + loose + ": mode 0644 lets others read or change it"},
      {"not a credentials file", garbage, "nats: credentials file " + garbage + ": no user JWT in it"},
      {"a user the server does not know", op.stranger(), "nats: "},
  };
  BridgeEnv env(BusSetup{.server_args = {"-c", op.conf()}, .platform_credentials = op.user()});
  for (const auto& s : op.secrets()) env.secrets().Add(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.WriteConfig(env.TestAgentYaml() + "    nats_credentials: " + c.file + "\n");
    const size_t before = env.LogWith("command failed").size();
    RunResult r = env.Run("serve", {}, 20s);
    EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.err;
    auto failed = env.LogWith("command failed");
    ASSERT_EQ(failed.size(), before + 1);
    const std::string error = failed.back().value("error", "");
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    if (c.file == op.stranger()) {
      EXPECT_NE(error.find("Authorization Violation"), std::string::npos) << error;
    }
    EXPECT_EQ(error.find("BEGIN"), std::string::npos) << "no content of the file: " << error;
  }
}

}  // namespace
}  // namespace mirn::testsupport
