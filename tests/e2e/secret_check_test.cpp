// The secret check that every end-to-end run goes through must itself see
// what it is meant to see.
#include <gtest/gtest.h>

#include "tests/support/secret_check.hpp"

namespace mirn::testsupport {
namespace {

TEST(SecretWatch, FindsWrittenIssuedAndHeaderValues) {
  SecretWatch w;
  w.Add("tok-secret-1");
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"level":"info","message":"mirn-acp ready"})", {}},
      {R"({"error":"bad token tok-secret-1"})", {"tok-secret-1"}},
      {"refreshed to access-17 with refresh-18", {"access-17", "refresh-18"}},
      {"Authorization: Bearer xyz", {"Bearer "}},
      {R"({"access_token":"","refresh_token":""})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(w.Find(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace mirn::testsupport
