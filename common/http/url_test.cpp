#include "common/http/url.hpp"

#include <gtest/gtest.h>

namespace mirn::http {
namespace {

TEST(URLTest, RedirectTargetsResolveAgainstTheCurrentURL) {
  auto base = ParseURL("https://Host.example:8443/a/b/c?x=1#top");
  ASSERT_TRUE(base) << base.error().message();
  EXPECT_EQ(base->target, "/a/b/c?x=1");
  EXPECT_EQ(base->Authority(), "Host.example:8443");
  struct Case {
    std::string ref;
    std::string want;
  } cases[] = {
      {"http://other/x", "http://other/x"},
      {"//other:81/y", "https://other:81/y"},
      {"/abs?q", "https://Host.example:8443/abs?q"},
      {"d", "https://Host.example:8443/a/b/d"},
      {"../d/./e", "https://Host.example:8443/a/d/e"},
      {"../../../../up", "https://Host.example:8443/up"},
      {"?only=query", "https://Host.example:8443/a/b/c?only=query"},
      {"#frag", "https://Host.example:8443/a/b/c?x=1"},
      {"", "https://Host.example:8443/a/b/c?x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveReference(*base, c.ref), c.want) << c.ref;
}

TEST(URLTest, HostsPortsAndTargets) {
  struct Case {
    std::string raw;
    std::string host;
    int port;
    std::string target;
    std::string authority;
  } cases[] = {
      {"http://h", "h", 80, "/", "h"},
      {"HTTPS://h:443?q", "h", 443, "/?q", "h"},
      {"http://h:/p", "h", 80, "/p", "h"},
      {"http://[::1]:8080/p", "::1", 8080, "/p", "[::1]:8080"},
      {"http://[fe80::1]", "fe80::1", 80, "/", "[fe80::1]"},
      {"http://h/a b\x01\xc3\xa9%41", "h", 80, "/a%20b%01%C3%A9%41", "h"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << c.raw << ": " << u.error().message();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->Authority(), c.authority);
  }
  for (const std::string bad : {"http://[::1/", "http://[::1]x/", "http://[zz]/", "http://h:0/", "http://h:1x/"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace mirn::http
