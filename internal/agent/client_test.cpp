#include "internal/agent/client.hpp"

#include <atomic>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/fixture_test.hpp"

namespace mirn::agent {
namespace {

using namespace testing;
using nlohmann::json;

// Counts the permission questions of a turn.
class CountingSink : public TurnSink {
 public:
  void Chunk(std::string_view) override {}
  void Update(const acp::UpdatePayload&) override {}
  base::Status PermissionQuestion(const acp::PermissionRequestPayload&) override {
    ++questions;
    return {};
  }
  std::atomic<int> questions{0};
};

std::string PermissionRequest(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"session/request_permission","params":{"sessionId":"s1","toolCall":{"toolCallId":"t"},)"
         R"("options":[{"optionId":"allow","name":"Allow","kind":"allow_once"}]}})"
         "\n";
}

std::string ReadRequest(int id, const std::string& path) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"fs/read_text_file","params":{"sessionId":"s1","path":)" + json(path).dump() + "}}\n";
}

// Permission requests wait for the user without a thread each; past the
// bound they are refused with an error at once, and the turn's end answers
// every waiting one.
TEST(ClientTest, PermissionRequestsBeyondTheBoundAreRefused) {
  client cl(nullptr);
  auto sink = std::make_shared<CountingSink>();
  ASSERT_EQ(cl.beginTurn("s1", "t1", sink), client::Begin::kBegun);
  PipePeer p(&cl);
  const int threads = CountThreads();
  const int n = int(kMaxPendingPermissions) + 1;
  std::string lines;
  for (int id = 1; id <= n; ++id) lines += PermissionRequest(id);
  p.Send(lines);
  EXPECT_EQ(p.Next(30s), json::parse(R"({"jsonrpc":"2.0","id":)" + std::to_string(n) +
                                     R"(,"error":{"code":-32000,"message":"too many permission requests waiting"}})"));
  EXPECT_EQ(sink->questions, int(kMaxPendingPermissions));
  EXPECT_EQ(CountThreads(), threads) << "waiting permission requests hold threads";

  cl.endTurn("s1");
  std::set<int> answered;
  for (size_t i = 0; i < kMaxPendingPermissions; ++i) {
    json a = p.Next(30s);
    if (a.is_null()) break;
    EXPECT_EQ(a["result"], json::parse(R"({"outcome":{"outcome":"cancelled"}})"));
    answered.insert(a["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), kMaxPendingPermissions);
  EXPECT_EQ(*answered.rbegin(), n - 1);
}

// File reads answer with their exact content, whatever bytes it holds.
TEST(ClientTest, ReadAnswerCarriesTheFileContent) {
  testsupport::TempDir dir;
  client cl(nullptr);
  PipePeer p(&cl);
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  std::string every_byte;
  for (int c = 0; c < 128; ++c) every_byte.push_back(char(c));
  std::vector<Case> cases = {
      {"empty", "", ""},
      {"text that needs escaping", "a \"quoted\" \\ path\n\tnext\r\n", "a \"quoted\" \\ path\n\tnext\r\n"},
      {"every ASCII byte", every_byte, every_byte},
      {"UTF-8 kept, invalid bytes replaced", "h\xC3\xA9 \xF0\x9F\x98\x80 \xFF!",
       "h\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD!"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / ("f" + std::to_string(++id));
    testsupport::WriteFile(path, c.content);
    p.Send(ReadRequest(id, path));
    json a = p.Next(30s);
    EXPECT_EQ(a["id"], id);
    EXPECT_EQ(a["result"]["content"], c.want);
  }
}

// Checks that `line` answers request `id` with content `n` times "\u0001".
void ExpectControlBytesAnswer(const std::string& line, int id, size_t n) {
  const std::string prefix = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":")";
  const std::string suffix = "\"}}";
  ASSERT_EQ(line.size(), prefix.size() + 6 * n + suffix.size()) << line.substr(0, 200);
  EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line.substr(0, 200);
  EXPECT_EQ(line.compare(line.size() - suffix.size(), suffix.size(), suffix), 0);
  for (size_t i = 0; i < n; ++i) {
    if (line.compare(prefix.size() + 6 * i, 6, "\\u0001") != 0) {
      ADD_FAILURE() << "byte " << i << " of the content is wrong";
      return;
    }
  }
}

// A read holds memory of the read budget until its answer is written: the
// content and its line, and more when escaping makes the line longer than
// first reserved. Every read gives all of it back, so reads one after the
// other, together far more than the budget, all complete.
TEST(ClientTest, ReadsGiveTheirBudgetBack) {
  testsupport::TempDir dir;
  // A newline in every thousand bytes: the line outgrows the content, so
  // the read takes more than its first reservation (about three times the
  // file in all).
  const std::string row = std::string(999, 'a') + "\n";
  const std::string escaped_row = std::string(999, 'a') + "\\n";
  std::string content, escaped;
  for (int i = 0; i < 40'000; ++i) {
    content += row;
    escaped += escaped_row;
  }
  const std::string path = dir / "text";
  testsupport::WriteFile(path, content);
  client cl(nullptr);
  PipePeer p(&cl);
  for (int id = 1; id <= 8; ++id) {
    SCOPED_TRACE(id);
    p.Send(ReadRequest(id, path));
    auto line = p.NextLine(60s);
    ASSERT_TRUE(line) << "read " << id << " was never answered";
    const std::string prefix = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":")";
    ASSERT_EQ(line->size(), prefix.size() + escaped.size() + 3);
    EXPECT_EQ(line->compare(0, prefix.size(), prefix), 0);
    EXPECT_EQ(line->compare(prefix.size(), escaped.size(), escaped), 0);
    EXPECT_EQ(line->substr(line->size() - 3), "\"}}");
  }
}

// A file within the size limit whose answer line, once escaped, is larger
// than the whole read budget (a binary file read by mistake) gets an
// answer: its content or an error, not a wait that never ends.
TEST(ClientTest, ReadLargerThanTheBudgetOnceEscapedIsAnswered) {
  testsupport::TempDir dir;
  const size_t size = size_t(48) << 20;
  ASSERT_LT(int64_t(size), kMaxReadBytes);
  ASSERT_GT(6 * int64_t(size), kReadBudgetBytes);  // each byte is escaped as \u0001
  const std::string path = dir / "binary";
  testsupport::WriteFile(path, std::string(size, '\x01'));
  client cl(nullptr);
  PipePeer p(&cl);
  p.Send(ReadRequest(1, path));
  auto line = p.NextLine(60s);
  ASSERT_TRUE(line) << "the read was never answered";
  if (line->find(R"("error":)") != std::string::npos) {
    json a = json::parse(*line);
    EXPECT_EQ(a["id"], 1);
    EXPECT_FALSE(a["error"]["message"].get<std::string>().empty());
    return;
  }
  ExpectControlBytesAnswer(*line, 1, size);
}

}  // namespace
}  // namespace mirn::agent
