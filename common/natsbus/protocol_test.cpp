#include "common/natsbus/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/natsbus/nkeys.hpp"

namespace mirn::natsbus {
namespace {

using ::testing::HasSubstr;

// What the parser reported, flattened for comparison.
struct Seen {
  std::string kind, subject, reply, headers, payload, text;
  uint64_t sid = 0;
  bool operator==(const Seen&) const = default;
  friend void PrintTo(const Seen& s, std::ostream* os) {
    *os << s.kind << " subject=" << s.subject << " sid=" << s.sid << " reply=" << s.reply
        << " headers=" << ::testing::PrintToString(s.headers) << " payload=" << ::testing::PrintToString(s.payload)
        << " text=" << s.text;
  }
};

std::vector<Seen> Collect(Parser& p, const std::vector<std::string_view>& pieces) {
  std::vector<Seen> out;
  auto sink = [&out](const ServerOp& op) {
    static const char* kNames[] = {"MSG", "INFO", "PING", "PONG", "OK", "ERR"};
    out.push_back(Seen{kNames[int(op.kind)], std::string(op.subject), std::string(op.reply),
                       std::string(op.headers), std::string(op.payload), std::string(op.text), op.sid});
  };
  for (std::string_view piece : pieces) {
    auto st = p.Feed(piece, sink);
    EXPECT_TRUE(st) << st.error().message();
  }
  return out;
}

const std::string kHeaderBlock =
    "NATS/1.0\r\nAuthorization: Bearer a.b.c\r\nX-Multi: one\r\nX-Multi:  two \r\nX-Empty:\r\n\r\n";

// A stream holding every kind of operation, payloads with CR LF inside.
const std::string kStream = "INFO {\"max_payload\":1048576,\"connect_urls\":[\"10.0.0.2:4222\"]}\r\n"
                            "MSG a.b 1 5\r\nhe\r\no\r\n"
                            "MSG a.c 2 _INBOX.x 0\r\n\r\n"
                            "HMSG a.d 3 " + std::to_string(kHeaderBlock.size()) + " " +
                            std::to_string(kHeaderBlock.size() + 4) + "\r\n" + kHeaderBlock + "body\r\n"
                            "HMSG a.e 4 _INBOX.y 16 16\r\nNATS/1.0 503\r\n\r\n\r\n"
                            "PING\r\npong\r\n+OK\r\n-ERR 'Permissions Violation for Publish to x'\r\n";

std::vector<Seen> Expected() {
  return {
      {"INFO", "", "", "", "", "{\"max_payload\":1048576,\"connect_urls\":[\"10.0.0.2:4222\"]}", 0},
      {"MSG", "a.b", "", "", "he\r\no", "", 1},
      {"MSG", "a.c", "_INBOX.x", "", "", "", 2},
      {"MSG", "a.d", "", kHeaderBlock, "body", "", 3},
      {"MSG", "a.e", "_INBOX.y", "NATS/1.0 503\r\n\r\n", "", "", 4},
      {"PING", "", "", "", "", "", 0},
      {"PONG", "", "", "", "", "", 0},
      {"OK", "", "", "", "", "", 0},
      {"ERR", "", "", "", "", "Permissions Violation for Publish to x", 0},
  };
}

TEST(ParserTest, WholeStreamAndEverySplit) {
  Parser whole;
  EXPECT_EQ(Collect(whole, {kStream}), Expected());
  // Split into two reads at every position, then byte by byte.
  for (size_t cut = 1; cut < kStream.size(); ++cut) {
    Parser p;
    std::string_view s(kStream);
    ASSERT_EQ(Collect(p, {s.substr(0, cut), s.substr(cut)}), Expected()) << "split at " << cut;
  }
  Parser bytes;
  std::vector<std::string_view> singles;
  for (size_t i = 0; i < kStream.size(); ++i) singles.push_back(std::string_view(kStream).substr(i, 1));
  EXPECT_EQ(Collect(bytes, singles), Expected());
}

TEST(ParserTest, MalformedInputFails) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown op", "HELLO\r\n"},
      {"bad size", "MSG a 1 x\r\n"},
      {"too few fields", "MSG a\r\n"},
      {"header size beyond total", "HMSG a 1 10 5\r\n"},
      {"payload not terminated", "MSG a 1 2\r\nabXY"},
      {"huge message", "MSG a 1 99999999999\r\n"},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    Parser p;
    auto st = p.Feed(input, [](const ServerOp&) {});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("nats protocol error"));
  }
  Parser endless;
  auto st = endless.Feed(std::string(Parser::kMaxLine + 10, 'I'), [](const ServerOp&) {});
  EXPECT_FALSE(st);
}

TEST(HeadersTest, ParsesNamesValuesAndStatus) {
  struct Case {
    std::string name, block;
    Headers want;
  };
  const std::vector<Case> cases = {
      {"several names, repeated name, empty value",
       kHeaderBlock,
       {{"Authorization", {"Bearer a.b.c"}}, {"X-Multi", {"one", "two"}}, {"X-Empty", {""}}}},
      {"status only", "NATS/1.0 503\r\n\r\n", {{"Status", {"503"}}}},
      {"status with description and a header",
       "NATS/1.0 408 Request Timeout\r\nNats-Pending: 5\r\n\r\n",
       {{"Status", {"408"}}, {"Description", {"Request Timeout"}}, {"Nats-Pending", {"5"}}}},
      {"line without colon skipped", "NATS/1.0\r\ngarbage\r\nA: 1\r\n\r\n", {{"A", {"1"}}}},
      {"not a header block", "HTTP/1.1 200\r\nA: 1\r\n\r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseHeaders(c.block), c.want);
  }
}

TEST(PublishLineTest, OneHeaderFormMatchesHeaderMapForm) {
  const std::string_view payload = "{\"x\":1}";
  std::string one, map;
  AppendHpub1Head(one, "mirn.acp.u1.b1.c1.update", "Authorization", "Bearer t", payload.size());
  AppendPayload(one, payload);
  AppendHpubHead(map, "mirn.acp.u1.b1.c1.update", Headers{{"Authorization", {"Bearer t"}}}, payload.size());
  AppendPayload(map, payload);
  EXPECT_EQ(one, map);
  EXPECT_EQ(one,
            "HPUB mirn.acp.u1.b1.c1.update 37 44\r\nNATS/1.0\r\nAuthorization: Bearer t\r\n\r\n{\"x\":1}\r\n");
  std::string plain;
  AppendPubHead(plain, "s", 0);
  AppendPayload(plain, "");
  EXPECT_EQ(plain, "PUB s 0\r\n\r\n");
}

TEST(ServerURLTest, Forms) {
  struct Case {
    std::string url;
    std::string host;
    uint16_t port;
    bool tls;
    std::string user, pass, token, shown;
  };
  const std::vector<Case> cases = {
      {"nats://127.0.0.1:4333", "127.0.0.1", 4333, false, "", "", "", "nats://127.0.0.1:4333"},
      {"tls://bus.example.com", "bus.example.com", 4222, true, "", "", "", "tls://bus.example.com:4222"},
      {"localhost:5000", "localhost", 5000, false, "", "", "", "nats://localhost:5000"},
      {"demo.nats.io", "demo.nats.io", 4222, false, "", "", "", "nats://demo.nats.io:4222"},
      {"nats://al%40ice:p%3Ass@h:1", "h", 1, false, "al@ice", "p:ss", "", "nats://h:1"},
      {"nats://s3cret@h", "h", 4222, false, "", "", "s3cret", "nats://h:4222"},
      {"nats://[::1]:4000", "::1", 4000, false, "", "", "", "nats://[::1]:4000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = ParseServerURL(c.url);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->tls, c.tls);
    EXPECT_EQ(a->user, c.user);
    EXPECT_EQ(a->pass, c.pass);
    EXPECT_EQ(a->token, c.token);
    EXPECT_EQ(a->URL(), c.shown) << "user information must not be shown";
  }
  for (std::string bad : {"ws://h:1", "nats://h:0", "nats://h:99999", "nats://h:x", "nats://:4222", " , "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseServerList(bad));
  }
  auto list = ParseServerList("nats://a:1, b:2 ,tls://c");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].URL(), "nats://b:2");
  EXPECT_TRUE((*list)[2].tls);
}

TEST(ServerInfoTest, Fields) {
  auto info = ParseInfo(
      R"({"server_id":"X","max_payload":2048,"tls_required":true,"headers":true,"nonce":"abc","connect_urls":["10.0.0.1:4222","10.0.0.2:4222"]})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->max_payload, 2048);
  EXPECT_TRUE(info->tls_required);
  EXPECT_EQ(info->nonce, "abc");
  EXPECT_EQ(info->connect_urls, (std::vector<std::string>{"10.0.0.1:4222", "10.0.0.2:4222"}));
  EXPECT_FALSE(ParseInfo("{not json"));
}

// A published nkeys pair with a signature over a known nonce.
constexpr std::string_view kSeed = "SUAMLK2ZNL35WSMW37E7UD4VZ7ELPKW7DHC3BWBSD2GCZ7IUQQXZIORRBU";
constexpr std::string_view kPublic = "UCK5N7N66OBOINFXAYC2ACJQYFSOD4VYNU6APEJTAVFZB2SVHLKGEW7L";

TEST(NKeysTest, KnownSeedGivesKnownKeyAndSignature) {
  auto pub = PublicUserKey(kSeed);
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(*pub, kPublic);
  auto sig = SignNonce(kSeed, "iBFByN3zQjAT7dQ");
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(*sig, "kagPGrixaWS5yuHqw9nTQrda1Q376fK3fRCGtYdF4_w2aSk-4O7Ca0JM0qvzm69HH6MoMps2yF6Q0Qs830JZCA");
}

TEST(NKeysTest, BadSeedsAreRefused) {
  std::string flipped(kSeed);
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"checksum", flipped},
      {"not base32", "SUAMLK2ZNL35WSMW37E7UD4VZ7ELPKW7DHC3BWBSD2GCZ7IUQQXZIORR1!"},
      {"too short", "SUAMLK2Z"},
      {"a public key, not a seed", std::string(kPublic)},
  };
  for (const auto& [name, seed] : cases) {
    SCOPED_TRACE(name);
    auto key = DecodeUserSeed(seed);
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error().message(), ::testing::StartsWith("nkeys: "));
  }
}

TEST(NKeysTest, CredentialsFile) {
  const std::string file = "-----BEGIN NATS USER JWT-----\n"
                           "eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.e30.c2ln\n"
                           "------END NATS USER JWT------\n\n"
                           "************************* IMPORTANT *************************\n"
                           "NKEY Seed printed below can be used to sign and prove identity.\n\n"
                           "-----BEGIN USER NKEY SEED-----\n" +
                           std::string(kSeed) +
                           "\n------END USER NKEY SEED------\n\n"
                           "*************************************************************\n";
  auto c = ParseCredentials(file);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->jwt, "eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.e30.c2ln");
  EXPECT_EQ(c->seed, kSeed);

  auto crlf = ParseCredentials("-----BEGIN USER NKEY SEED-----\r\n" + std::string(kSeed) +
                               "\r\n------END USER NKEY SEED------\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->seed, kSeed);
  EXPECT_EQ(crlf->jwt, "");

  auto none = ParseCredentials("-----BEGIN NATS USER JWT-----\nabc\n------END NATS USER JWT------\n");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("no nkey user seed"));
  EXPECT_THAT(none.error().message(), ::testing::Not(HasSubstr("abc")));
}

}  // namespace
}  // namespace mirn::natsbus
