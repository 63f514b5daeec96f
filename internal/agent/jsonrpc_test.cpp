#include "internal/agent/jsonrpc.hpp"

#include <fcntl.h>
#include <poll.h>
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

namespace mirn::agent {
namespace {

using namespace testing;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records notifications; requests wait for their context to end. The "wait"
// requests are counted when they start and when their thread is about to
// return, a little after their context ended.
class RecordingHandler : public Handler {
 public:
  bool FastNotification(const base::Context&, std::string_view) override { return false; }
  void Notification(const base::Context&, const std::string& method, const json& params) override {
    std::lock_guard<std::mutex> lock(mu);
    notes.push_back(method + " " + params.dump());
  }
  base::Result<json> Request(const base::Context& ctx, const std::string& method, const json&) override {
    if (method == "wait") {
      ++waits_started;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(m);
      base::Wait(ctx, cv, lock, [] { return false; });
      // Late enough that a Close that did not wait would return first.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ++waits_finished;
      return json{{"ended", true}};
    }
    if (method == "boom") return base::Fail("it broke");
    return base::Fail(NewRPCError(kMethodNotFound, "Method not found"));
  }
  std::vector<std::string> Notes() {
    std::lock_guard<std::mutex> lock(mu);
    return notes;
  }
  std::mutex mu;
  std::vector<std::string> notes;
  std::atomic<int> waits_started{0};
  std::atomic<int> waits_finished{0};
};

// A connection whose peer is the test: `to_conn` feeds it, `from_conn`
// holds what it wrote.
struct PipePeer {
  RecordingHandler handler;
  int to_conn = -1;
  int from_conn = -1;
  std::unique_ptr<Connection> conn;
  std::string pending;

  PipePeer() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_conn = in[1];
    from_conn = out[0];
    conn = std::make_unique<Connection>(out[1], in[0], &handler);
    conn->Start();
  }
  ~PipePeer() {
    if (to_conn >= 0) ::close(to_conn);
    conn.reset();
    ::close(from_conn);
  }
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(to_conn, data.data(), data.size());
      ASSERT_GT(n, 0);
      data.remove_prefix(size_t(n));
    }
  }
  // The next line the connection wrote (bounded wait).
  json Next() {
    for (int i = 0; i < 1000; ++i) {
      if (size_t nl = pending.find('\n'); nl != std::string::npos) {
        json j = json::parse(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        return j;
      }
      pollfd p{from_conn, POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) {
        char buf[4096];
        ssize_t n = ::read(from_conn, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, size_t(n));
      }
    }
    ADD_FAILURE() << "no line from the connection";
    return nullptr;
  }
};

TEST(ConnectionTest, BadLinesNeverEndTheConnection) {
  PipePeer p;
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
  ASSERT_TRUE(Eventually([&] { return p.handler.Notes().size() == 3; }));
  auto notes = p.handler.Notes();
  // Invalid UTF-8 costs the bad bytes (each becomes U+FFFD), not the message.
  EXPECT_EQ(notes[0], "bad {\"s\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_EQ(notes[1].size(), std::string("big ").size() + (10 << 20) + 8);
  EXPECT_EQ(notes[2], R"(after {"n":1})");
  EXPECT_FALSE(p.conn->IsDone());
}

TEST(ConnectionTest, AnswerComesAfterEarlierNotifications) {
  PipePeer p;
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
  EXPECT_EQ(p.handler.Notes().size(), 50u);  // all handled before the answer was handed back
}

TEST(ConnectionTest, CallOutcomes) {
  PipePeer p;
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

  // The connection ends while a call waits.
  std::thread closer([&] {
    (void)p.Next();
    ::close(p.to_conn);
    p.to_conn = -1;
  });
  auto ended = p.conn->Call(b.ctx, "ask", "{}");
  closer.join();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), ErrConnClosed));
  EXPECT_TRUE(p.conn->WaitDone(b.ctx));
  EXPECT_FALSE(p.conn->Call(b.ctx, "ask", "{}"));
}

TEST(ConnectionTest, IncomingRequests) {
  PipePeer p;
  p.Send(R"({"jsonrpc":"2.0","id":"a","method":"unknown/thing","params":{}})"
         "\n");
  EXPECT_EQ(p.Next(),
            json::parse(R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found"}})"));
  p.Send(R"({"jsonrpc":"2.0","id":7,"method":"boom"})"
         "\n");
  EXPECT_EQ(p.Next(), json::parse(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Internal error",
      "data":{"error":"it broke"}}})"));
  // The agent withdraws a waiting request: its context ends.
  p.Send(R"({"jsonrpc":"2.0","id":8,"method":"wait"})"
         "\n");
  p.Send(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":8}})"
         "\n");
  EXPECT_EQ(p.Next(), json::parse(R"({"jsonrpc":"2.0","id":8,"result":{"ended":true}})"));
  // The connection ends: a waiting request's context ends too, and Close
  // waits for its thread.
  p.Send(R"({"jsonrpc":"2.0","id":9,"method":"wait"})"
         "\n");
  ASSERT_TRUE(Eventually([&] { return p.handler.waits_started == 2; }));
  ::close(p.to_conn);
  p.to_conn = -1;
  Bounded b(10s);
  EXPECT_TRUE(p.conn->WaitDone(b.ctx));
  p.conn->Close();
  EXPECT_EQ(p.handler.waits_finished, 2) << "Close returned before the request's thread ended";
  EXPECT_TRUE(p.handler.Notes().empty());
}

// A request that ignores its context (a read that blocks in the kernel)
// holds the connection's owner, not Close: Close gives up after its bound
// and the owner stays alive until the request ends.
TEST(ConnectionTest, CloseWaitsForAStuckRequestABoundedTime) {
  struct StuckHandler : Handler {
    std::promise<void> entered;
    std::shared_future<void> release;
    bool FastNotification(const base::Context&, std::string_view) override { return false; }
    void Notification(const base::Context&, const std::string&, const json&) override {}
    base::Result<json> Request(const base::Context&, const std::string&, const json&) override {
      entered.set_value();
      release.wait();
      return json::object();
    }
  };
  struct Owned {
    StuckHandler handler;
    std::unique_ptr<Connection> conn;
    int to_conn = -1, from_conn = -1;
    ~Owned() {
      conn.reset();
      ::close(to_conn);
      ::close(from_conn);
    }
  };
  std::promise<void> release;
  auto owned = std::make_shared<Owned>();
  owned->handler.release = release.get_future().share();
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  owned->to_conn = in[1];
  owned->from_conn = out[0];
  owned->conn = std::make_unique<Connection>(out[1], in[0], &owned->handler);
  owned->conn->Start(owned);
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"stuck"})"
                     "\n";
  ASSERT_EQ(::write(owned->to_conn, line.data(), line.size()), ssize_t(line.size()));
  ASSERT_EQ(owned->handler.entered.get_future().wait_for(10s), std::future_status::ready);

  auto start = std::chrono::steady_clock::now();
  owned->conn->Close();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, Connection::kCloseWait - 100ms);
  EXPECT_LT(took, Connection::kCloseWait + 5s);

  std::weak_ptr<Owned> watch = owned;
  owned.reset();
  EXPECT_FALSE(watch.expired()) << "the stuck request keeps its owner";
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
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
