#include "common/natsbus/urls.hpp"

#include <gtest/gtest.h>

namespace mirn::natsbus {
namespace {

TEST(URLsTest, RedactHidesEveryUserInformation) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://alice:s3cret@host:4222", "nats://alice:***@host:4222"},
      {"tls://t0ken@host:4222", "tls://***@host:4222"},
      {"nats://alice:p@ss/w0rd@host:4222", "nats://alice:***@host:4222"},
      {"nats://a:x@h1:1, nats://t@h2:2,nats://h3:3", "nats://a:***@h1:1, nats://***@h2:2,nats://h3:3"},
      {"connect to \"nats://bob:hunter2@h:1\" failed", "connect to \"nats://bob:***@h:1\" failed"},
      // Passwords with the characters that end a URL elsewhere: a pool
      // separator, a blank, a quote (also as Quote escapes it), a line end
      // after the URL.
      {"nats://u:p,ss@host:4222", "nats://u:***@host:4222"},
      {"nats://u:p ss@host:4222", "nats://u:***@host:4222"},
      {"connect \"nats://u:p\\\"ss@host:1\": refused", "connect \"nats://u:***@host:1\": refused"},
      {"nats://t,o k\"en@host:1", "nats://***@host:1"},
      {"nats://a:p,q@h1:1,nats://b:r s@h2:2", "nats://a:***@h1:1,nats://b:***@h2:2"},
      {"nats://u:pw@h:1\nnext line user@x", "nats://u:***@h:1\nnext line user@x"},
      {"no url here", "no url here"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

// Whatever the password holds, no piece of it is left in the text.
TEST(URLsTest, RedactLeavesNoPieceOfAnOddPassword) {
  const std::string passwords[] = {"p@ss", "p,ss", "p ss", "p\"ss", "p/ss", "p:ss", "p,@ \"/:ss", "p'ss"};
  for (const std::string& pw : passwords) {
    for (const std::string& form : {"nats://alice:" + pw + "@host:4222", "tls://" + pw + "@host:4222",
                                    "nats://h0:1, nats://alice:" + pw + "@host:4222, nats://h2:2"}) {
      const std::string out = Redact("connect nats \"" + form + "\": Authorization Violation");
      EXPECT_EQ(out.find("ss"), std::string::npos) << form << " -> " << out;
      EXPECT_NE(out.find("host:4222"), std::string::npos) << form << " -> " << out;
    }
  }
}

// A URL or pool as the user wrote it: servers with and without a scheme
// lose their user information alike.
TEST(URLsTest, RedactURLHidesUserInformationWithOrWithoutScheme) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"127.0.0.1:4222", "127.0.0.1:4222"},
      {"alice:pw@host:4222", "alice:***@host:4222"},
      {"t0ken@host:4222", "***@host:4222"},
      {"alice:p@ss@host", "alice:***@host"},
      {"alice:p://ss@host", "alice:***@host"},
      {"nats://alice:p://ss@host", "nats://alice:***@host"},
      {"alice:pw@h1:1, nats://bob:pw@h2:2", "alice:***@h1:1, nats://bob:***@h2:2"},
      {"nats://u:p,ss@host:4222", "nats://u:***@host:4222"},
      {"nats://a:p,q@h1:1,nats://b:r s@h2:2", "nats://a:***@h1:1,nats://b:***@h2:2"},
      {"nats://u:pw@h:1\nx@y", "nats://u:***@y"},
      // Which piece is a server cannot be told: more is hidden.
      {"h0:1, alice:pw@h1:1", "h0:***@h1:1"},
      {"a b:pw@h1:1", "***@h1:1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
  // A long text is read in one pass (a scan from every letter took minutes).
  EXPECT_EQ(RedactURL("u:" + std::string(4 << 20, 'p') + "@h"), "u:***@h");
  const std::string passwords[] = {"p@ss", "p,ss", "p ss", "p\"ss", "p/ss", "p:ss", "p,@ \"/:ss", "p'ss", "p://ss"};
  for (const std::string& pw : passwords) {
    for (const std::string& url : {"alice:" + pw + "@host:4222", pw + "@host:4222", "h0:1,alice:" + pw + "@host:4222",
                                   "nats://alice:" + pw + "@host:4222", "tls://h0:1, alice:" + pw + "@host:4222"}) {
      const std::string out = RedactURL(url);
      EXPECT_EQ(out.find("ss"), std::string::npos) << url << " -> " << out;
      EXPECT_TRUE(out.ends_with("@host:4222")) << url << " -> " << out;
    }
  }
}

// A server of a pool that cannot be a server URL is refused before the
// client sees it, and the refusal quotes nothing of it: a password holding
// ',' or a blank breaks its URL into pieces that would otherwise reach an
// error text ("invalid port 'p'") or be sent as a token.
TEST(URLsTest, CheckServer) {
  struct Case {
    std::string server;
    bool ok;
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", true},
      {"tls://u:p@ss@host.example:4222", true},
      {"nats://u:p\"s'/s@host", true},
      {"host", true},
      {"host:4222", true},
      {"nats://[::1]:4222", true},
      {"nats://u:p", false},         // "nats://u:p,ss@host" split at the comma
      {"ss@host:4222", false},       // its second piece
      {"nats://u:p ss@host", true},  // a blank in the password splits nothing
      {"nats://host:42x", false},
      {"nats://host:", false},
      {"nats://[::1", false},
      {"nats://", false},
      {"na ts://host", false},
  };
  for (const Case& c : cases) {
    auto st = CheckServer(c.server);
    EXPECT_EQ(bool(st), c.ok) << c.server;
    if (!st) {
      const std::string msg = st.error().message();
      EXPECT_EQ(msg.find(c.server), std::string::npos) << msg;
      EXPECT_EQ(msg.find_first_of("@:/"), std::string::npos) << msg;
    }
  }
}

TEST(URLsTest, Pool) {
  EXPECT_EQ(SplitServers(" nats://a:1 ,,tls://b:2 "), (std::vector<std::string>{"nats://a:1", "tls://b:2"}));
  EXPECT_TRUE(SplitServers(" , ").empty());
  EXPECT_TRUE(WantsTLS("TLS://host:1"));
  EXPECT_FALSE(WantsTLS("nats://host:1"));
}

}  // namespace
}  // namespace mirn::natsbus
