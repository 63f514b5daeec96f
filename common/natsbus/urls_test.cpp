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
      {"no url here", "no url here"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(URLsTest, Pool) {
  EXPECT_EQ(SplitServers(" nats://a:1 ,,tls://b:2 "), (std::vector<std::string>{"nats://a:1", "tls://b:2"}));
  EXPECT_TRUE(SplitServers(" , ").empty());
  EXPECT_TRUE(WantsTLS("TLS://host:1"));
  EXPECT_FALSE(WantsTLS("nats://host:1"));
}

}  // namespace
}  // namespace mirn::natsbus
