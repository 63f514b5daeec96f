#include "internal/agent/jsonrpc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/chunk_line.hpp"
#include "internal/agent/client.hpp"
#include "internal/agent/fixture_test.hpp"
#include "internal/agent/process.hpp"

namespace mirn::agent {
namespace {

using namespace testing;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records notifications; serves "echo" (its params), "boom" (an error) and
// "strict" (reads a member that is not there) at once, keeps the Reply of
// "keep" for the test to answer, and answers a withdrawn request with
// {"ended":true}.
class RecordingHandler : public Handler {
 public:
  bool FastNotification(std::string_view) override { return false; }
  void Notification(const std::string& method, const json& params) override {
    std::lock_guard<std::mutex> lock(mu_);
    notes_.push_back(method + " " + params.dump());
  }
  void Request(const std::string& method, json params, Reply reply) override {
    if (method == "keep") {
      std::lock_guard<std::mutex> lock(mu_);
      kept_.push_back(std::move(reply));
      return;
    }
    if (method == "echo") return reply.Send(std::move(params));
    if (method == "boom") return reply.Send(base::Fail("it broke"));
    if (method == "strict") return reply.Send(json{{"n", params.at("missing").get<int>()}});
    reply.Send(base::Fail(NewRPCError(kMethodNotFound, "Method not found")));
  }
  void Withdrawn(const Reply& reply) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      withdrawn_.push_back(reply.id());
      withdrawn_done_.push_back(reply.context().Done());
    }
    reply.Send(json{{"ended", true}});
  }

  std::vector<std::string> Notes() {
    std::lock_guard<std::mutex> lock(mu_);
    return notes_;
  }
  std::vector<Reply> Kept() {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_;
  }
  std::vector<const void*> Withdrawals() {
    std::lock_guard<std::mutex> lock(mu_);
    return withdrawn_;
  }
  // Whether each withdrawn request's context had ended when it was handed over.
  std::vector<bool> WithdrawnDone() {
    std::lock_guard<std::mutex> lock(mu_);
    return withdrawn_done_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> notes_;
  std::vector<Reply> kept_;
  std::vector<const void*> withdrawn_;
  std::vector<bool> withdrawn_done_;
};

std::string RequestLine(const std::string& id, const std::string& method, const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}\n";
}

TEST(ConnectionTest, BadLinesNeverEndTheConnection) {
  RecordingHandler h;
  PipePeer p(&h);
  std::string huge = R"({"jsonrpc":"2.0","method":"big","params":{"s":")" + std::string(10 << 20, 'x') + "\"}}\n";
  p.Send("not json at all\n");
  p.Send("{\"jsonrpc\":\"2.0\",\"method\":\"bad\",\"params\":{\"s\":\"\xff\xfe\"}}\n");
  p.Send("[1,2,3]\n\n   \r\n");
  p.Send(R"({"jsonrpc":"2.0","id":999,"result":{}})"
         "\n");  // answers nothing we asked
  p.Send(R"({"jsonrpc":"2.0","weird":true})"
         "\n");
  p.Send(huge);
  // A line split over several writes.
  p.Send(R"({"jsonrpc":"2.0","meth)");
  p.Send(R"(od":"after","params":{"n":1}})"
         "\r\n");
  // Generous: a sanitizer build takes seconds over the 10 MiB line.
  ASSERT_TRUE(Eventually([&] { return h.Notes().size() == 3; }, 120s));
  auto notes = h.Notes();
  // Invalid UTF-8 costs the bad bytes (each becomes U+FFFD), not the message.
  EXPECT_EQ(notes[0], "bad {\"s\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_EQ(notes[1].size(), std::string("big ").size() + (10 << 20) + 8);
  EXPECT_EQ(notes[2], R"(after {"n":1})");
  EXPECT_FALSE(p.conn->IsDone());
}

TEST(ConnectionTest, AnswerComesAfterEarlierNotifications) {
  RecordingHandler h;
  PipePeer p(&h);
  std::thread peer([&] {
    json req = p.Next();
    std::string lines;
    for (int i = 0; i < 50; ++i) lines += R"({"jsonrpc":"2.0","method":"n","params":)" + std::to_string(i) + "}\n";
    lines += R"({"jsonrpc":"2.0","id":)" + req["id"].dump() +
             R"(,"result":{"ok":1}})"
             "\n";
    p.Send(lines);
  });
  Bounded b(10s);
  auto r = p.conn->Call(b.ctx, "ask", "{}");
  peer.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, json({{"ok", 1}}));
  EXPECT_EQ(h.Notes().size(), 50u);  // all handled before the answer was handed back
}

TEST(ConnectionTest, CallOutcomes) {
  RecordingHandler h;
  PipePeer p(&h);
  Bounded b(10s);
  // Error answer.
  std::thread peer([&] {
    json req = p.Next();
    EXPECT_EQ(req["method"], "ask");
    EXPECT_EQ(req["params"], json({{"x", 1}}));
    p.Send(R"({"jsonrpc":"2.0","id":)" + req["id"].dump() +
           R"(,"error":{"code":-32000,"message":"nope","data":{"why":"x"}}})"
           "\n");
  });
  auto r = p.conn->Call(b.ctx, "ask", R"({"x":1})");
  peer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(nope: {"why":"x"})");
  ASSERT_NE(base::As<RPCError>(r.error()), nullptr);
  EXPECT_EQ(base::As<RPCError>(r.error())->Code, -32000);

  // Withdrawn when the context ends; a late answer is dropped.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    json req = p.Next();
    ctx.Cancel();
  });
  auto withdrawn = p.conn->Call(ctx, "slow", "{}");
  canceller.join();
  ASSERT_FALSE(withdrawn);
  EXPECT_TRUE(base::Is(withdrawn.error(), base::ErrCanceled));

  // The cancel context of a call runs its hook once on the calling thread,
  // and the answer is still awaited.
  base::Context cancel = base::Context::WithCancel(base::Context::Background());
  std::thread answerer([&] {
    json req = p.Next();
    cancel.Cancel();
    json note = p.Next();  // what the hook sends
    EXPECT_EQ(note["method"], "hooked");
    p.Send(R"({"jsonrpc":"2.0","id":)" + req["id"].dump() + R"(,"result":"after cancel"})" + "\n");
  });
  int hooks = 0;
  const auto caller = std::this_thread::get_id();
  auto hooked = p.conn->Call(b.ctx, "long", "{}", cancel, [&] {
    ++hooks;
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(p.conn->Notify("hooked", "{}"));
  });
  answerer.join();
  ASSERT_TRUE(hooked) << hooked.error().message();
  EXPECT_EQ(*hooked, "after cancel");
  EXPECT_EQ(hooks, 1);

  // The connection ends while a call waits.
  std::thread closer([&] {
    (void)p.Next();
    p.CloseOutput();
  });
  auto ended = p.conn->Call(b.ctx, "ask", "{}");
  closer.join();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), ErrConnClosed));
  EXPECT_TRUE(p.conn->WaitDone(b.ctx));
  EXPECT_TRUE(base::Is(p.conn->EndReason(), ErrConnClosed));
  EXPECT_FALSE(p.conn->Call(b.ctx, "ask", "{}"));
}

TEST(ConnectionTest, IncomingRequestsAnsweredNowOrLater) {
  RecordingHandler h;
  PipePeer p(&h);
  p.Send(RequestLine(R"("a")", "unknown/thing"));
  EXPECT_EQ(p.Next(),
            json::parse(R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found"}})"));
  p.Send(RequestLine("7", "boom"));
  EXPECT_EQ(p.Next(), json::parse(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Internal error",
      "data":{"error":"it broke"}}})"));
  p.Send(RequestLine("6", "strict"));
  json strict = p.Next();
  EXPECT_EQ(strict["id"], 6);
  EXPECT_EQ(strict["error"]["code"], kInvalidParams);
  EXPECT_EQ(strict["error"]["message"], "Invalid params");

  // A kept request holds up nothing: a later one is answered first.
  p.Send(RequestLine("8", "keep"));
  p.Send(RequestLine("9", "echo", R"({"v":9})"));
  EXPECT_EQ(p.Next(), json::parse(R"({"jsonrpc":"2.0","id":9,"result":{"v":9}})"));
  auto kept = h.Kept();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FALSE(kept[0].context().Done());

  // Answered later, from another thread; the first answer counts, and a
  // copy of the same Reply sends nothing more.
  Reply copy = kept[0];
  std::thread([r = kept[0]] { r.Send(json{{"late", 1}}); }).join();
  copy.Send(json{{"late", 2}});
  copy.Send(base::Fail("too late"));
  EXPECT_EQ(p.Next(), json::parse(R"({"jsonrpc":"2.0","id":8,"result":{"late":1}})"));
  p.Send(RequestLine("10", "echo"));
  EXPECT_EQ(p.Next()["id"], 10) << "a second answer to request 8 was sent";
  EXPECT_TRUE(h.Notes().empty());
}

// "$/cancel_request" ends the request's context and hands it to the
// handler; for a request already answered, or one never made, it does
// nothing.
TEST(ConnectionTest, WithdrawnRequestReachesTheHandler) {
  RecordingHandler h;
  PipePeer p(&h);
  p.Send(RequestLine(R"("w")", "keep"));
  p.Send(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":"w"}})"
         "\n");
  EXPECT_EQ(p.Next(), json::parse(R"({"jsonrpc":"2.0","id":"w","result":{"ended":true}})"));
  auto kept = h.Kept();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(h.Withdrawals(), ElementsAre(kept[0].id()));
  EXPECT_THAT(h.WithdrawnDone(), ElementsAre(true));
  EXPECT_TRUE(kept[0].context().Done());

  p.Send(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":"w"}})"
         "\n");
  p.Send(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":77}})"
         "\n");
  p.Send(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":"nonsense"})"
         "\n");
  p.Send(RequestLine("11", "echo"));
  EXPECT_EQ(p.Next()["id"], 11);
  EXPECT_EQ(h.Withdrawals().size(), 1u);
  EXPECT_FALSE(p.conn->IsDone());
}

// The connection's end ends every kept request's context; a Reply may
// outlive the connection, and sending on it then does nothing.
TEST(ConnectionTest, KeptRequestsEndWithTheConnection) {
  RecordingHandler h;
  std::optional<Reply> kept;
  {
    PipePeer p(&h);
    p.Send(RequestLine("9", "keep"));
    p.Send(RequestLine("10", "echo"));
    EXPECT_EQ(p.Next()["id"], 10);
    ASSERT_EQ(h.Kept().size(), 1u);
    kept = h.Kept()[0];
    EXPECT_FALSE(kept->context().Done());
    p.CloseOutput();
    Bounded b(10s);
    EXPECT_TRUE(p.conn->WaitDone(b.ctx));
    EXPECT_TRUE(Eventually([&] { return kept->context().Done(); }));
  }
  kept->Send(json{{"after", "the connection is gone"}});
  kept->Send(base::Fail("so is its outbox"));
}

TEST(ConnectionTest, RequestsBeyondTheLimitAreRefused) {
  RecordingHandler h;
  Limits limits;
  limits.MaxIncoming = 2;
  PipePeer p(&h, limits);
  p.Send(RequestLine("1", "keep"));
  p.Send(RequestLine("2", "keep"));
  p.Send(RequestLine("3", "keep"));
  EXPECT_EQ(p.Next(), json::parse(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,
      "message":"too many requests in flight"}})"));
  ASSERT_EQ(h.Kept().size(), 2u);
  // An answer makes room again.
  h.Kept()[0].Send(json::object());
  EXPECT_EQ(p.Next()["id"], 1);
  p.Send(RequestLine("4", "keep"));
  p.Send(RequestLine("5", "keep"));
  EXPECT_EQ(p.Next(), json::parse(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,
      "message":"too many requests in flight"}})"));
  auto kept = h.Kept();
  ASSERT_EQ(kept.size(), 3u);
  for (const auto& r : kept) r.Send(json::object());  // every request gets its answer
}

// An agent that stops reading its input ends the connection once a write
// makes no progress for the stall limit: the waiting call fails with that
// reason, and so does every later one.
TEST(ConnectionTest, AgentThatStopsReadingEndsTheConnection) {
  RecordingHandler h;
  Limits limits;
  limits.WriteStall = 300ms;
  PipePeer p(&h, limits);
  p.Send(RequestLine("1", "keep"));
  p.Send(RequestLine("2", "echo"));
  ASSERT_TRUE(Eventually([&] { return h.Kept().size() == 1; }));
  // More than the pipe holds, and the test never reads.
  std::string params = R"({"s":")" + std::string(1 << 20, 'x') + "\"}";
  Bounded b(60s);
  auto r = p.conn->Call(b.ctx, "big", params);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotReading)) << r.error().message();
  EXPECT_TRUE(p.conn->IsDone());
  EXPECT_TRUE(base::Is(p.conn->EndReason(), ErrNotReading));
  EXPECT_TRUE(Eventually([&] { return h.Kept()[0].context().Done(); }));
  auto later = p.conn->Call(b.ctx, "ask", "{}");
  ASSERT_FALSE(later);
  EXPECT_TRUE(base::Is(later.error(), ErrNotReading));
  EXPECT_FALSE(p.conn->Notify("n", "{}"));
  h.Kept()[0].Send(json::object());  // lost with the connection, as every answer now
}

// Close does not wait for the stall limit when a write is stuck on an agent
// that does not read.
TEST(ConnectionTest, CloseEndsAStuckWrite) {
  RecordingHandler h;
  Limits limits;
  limits.WriteStall = 120s;
  PipePeer p(&h, limits);
  std::string params = R"({"s":")" + std::string(1 << 20, 'x') + "\"}";
  Bounded b(120s);
  auto call = std::async(std::launch::async, [&] { return p.conn->Call(b.ctx, "big", params); });
  // The first bytes reach the pipe: the writer is in the middle of the line.
  pollfd readable{p.from_conn, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1);
  const auto start = base::Clock::now();
  p.conn->Close();
  EXPECT_LT(base::Clock::now() - start, 30s) << "Close waited for the stall limit";
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnClosed)) << r.error().message();
}

// The agent's exit ends the connection even when a process it started
// still holds its output open; what it wrote before it exited is read.
TEST(ConnectionTest, AgentExitIsSeenWhileAGrandchildHoldsThePipe) {
  auto proc = Process::Start("sh",
                             {"-c",
                              "sleep 100 & i=0; while [ $i -lt 2000 ]; do "
                              "echo '{\"jsonrpc\":\"2.0\",\"method\":\"n\",\"params\":'$i'}'; i=$((i+1)); done"},
                             {});
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_GE((*proc)->exit_fd(), 0) << "no pidfd on this kernel";
  RecordingHandler h;
  Connection conn((*proc)->ReleaseStdin(), (*proc)->ReleaseStdout(), (*proc)->exit_fd(), &h);
  conn.Start();
  Bounded b(30s);
  EXPECT_TRUE(conn.WaitDone(b.ctx)) << "the connection waited for the grandchild";
  auto notes = h.Notes();
  ASSERT_EQ(notes.size(), 2000u);
  EXPECT_EQ(notes.front(), "n 0");
  EXPECT_EQ(notes.back(), "n 1999");
  conn.Close();
  // The process ends with its group, the grandchild too.
}

// The same when what the agent started keeps writing to the agent's output
// after the agent exited: what is read after the exit is bounded, and the
// connection ends. Here the test holds the pipe, and writes a line for each
// line read, so the pipe is never empty.
TEST(ConnectionTest, AgentExitIsSeenWhileAGrandchildFloodsThePipe) {
  auto proc = Process::Start("sh", {"-c", "read x; exit 0"}, {});
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_GE((*proc)->exit_fd(), 0) << "no pidfd on this kernel";
  const std::string out = "/proc/" + std::to_string((*proc)->pid()) + "/fd/1";
  const int flood = ::open(out.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(flood, 0) << "cannot open the agent's output: " << out;
  struct Refill : Handler {
    int fd = -1;
    std::atomic<bool> refill{true};
    std::atomic<int64_t> lines{0};
    const std::string line = std::string(999, 'x') + "\n";
    bool FastNotification(std::string_view) override {
      ++lines;
      if (refill) (void)!::write(fd, line.data(), line.size());
      return true;
    }
    void Notification(const std::string&, const json&) override {}
    void Request(const std::string&, json, Reply reply) override { reply.Send(json::object()); }
  } h;
  h.fd = flood;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(::write(flood, h.line.data(), h.line.size()), ssize_t(h.line.size()));
  Connection conn((*proc)->ReleaseStdin(), (*proc)->ReleaseStdout(), (*proc)->exit_fd(), &h);
  conn.Start();
  ASSERT_TRUE(Eventually([&] { return h.lines > 1000; }));
  ASSERT_TRUE(conn.Notify("exit", "{}"));  // the agent reads a line and exits
  Bounded b(60s);
  EXPECT_TRUE(conn.WaitDone(b.ctx)) << "the connection kept reading after the agent exited (" << h.lines
                                    << " lines so far)";
  h.refill = false;  // the pipe empties, so that even a reader that missed the exit ends on Close
  conn.Close();
  ::close(flood);
}

TEST(MessageChunkLineTest, FastPathAgreesWithFullParser) {
  std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hello"}}}})",
      R"({ "params" : { "update" : { "content" : { "text" : "a\"b\\c\/\n\t\u00e9\ud83d\ude00" , "type" : "text" } , "sessionUpdate" : "agent_message_chunk" } , "sessionId" : "s\u0031" } , "method" : "session/update" , "jsonrpc" : "2.0" } )",
      "{\"jsonrpc\":\"2.0\",\"method\":\"session/"
      "update\",\"params\":{\"sessionId\":\"s\",\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{"
      "\"type\":\"text\",\"text\":\"h\xc3\xa9llo \xe2\x82\xac\"}}}}",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}}}})",
      // Escaped keys and values are decoded before they are compared.
      R"({"json\u0072pc":"2.0","method":"session\/update","params":{"sessionId":"s","up\u0064ate":{"sessionUpdate":"agent_message\u005fchunk","content":{"\u0074ype":"te\u0078t","text":"x"}}}})",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    std::string sid, text, key;
    ASSERT_TRUE(ParseMessageChunkLine(line, sid, text, key));
    json j = json::parse(line);
    EXPECT_EQ(sid, j["params"]["sessionId"].get<std::string>());
    EXPECT_EQ(text, j["params"]["update"]["content"]["text"].get<std::string>());
  }
  // Everything else goes to the full parser.
  std::vector<std::string> others = {
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"x"}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x","annotations":null}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","sessionId":"t","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
      R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\ud800"}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}} trailing)",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}})",
      "{\"jsonrpc\":\"2.0\",\"method\":\"session/"
      "update\",\"params\":{\"sessionId\":\"s\",\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{"
      "\"type\":\"text\",\"text\":\"\xff\"}}}}",
      "{\"jsonrpc\":\"2.0\",\"method\":\"session/"
      "update\",\"params\":{\"sessionId\":\"s\",\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{"
      "\"type\":\"text\",\"text\":\"a\tb\"}}}}",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":1,"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
  };
  for (const auto& line : others) {
    SCOPED_TRACE(line);
    std::string sid, text, key;
    EXPECT_FALSE(ParseMessageChunkLine(line, sid, text, key));
  }
}

TEST(SliceLinesTest, LineAndLimit) {
  const std::string text = "1\n2\n3\n4";
  struct Case {
    std::optional<uint64_t> line, limit;
    std::string want;
  };
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, text},
      {1, std::nullopt, text},
      {0, 2, "1\n2\n"},
      {2, 2, "2\n3\n"},
      {3, std::nullopt, "3\n4"},
      {4, 10, "4"},
      {5, std::nullopt, ""},
      {2, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SliceLines(text, c.line, c.limit), c.want) << c.line.value_or(999) << " " << c.limit.value_or(999);
  }
}

}  // namespace
}  // namespace mirn::agent
