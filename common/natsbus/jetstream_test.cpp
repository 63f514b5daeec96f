#include "common/natsbus/jetstream.hpp"

#include <gtest/gtest.h>

namespace mirn::natsbus {
namespace {

TEST(SubjectCoversTest, Table) {
  struct Case {
    std::string filter, subject;
    bool covers;
  };
  const Case cases[] = {
      {"mirn.acp.>", "mirn.acp.u.b.*.result", true},
      {"mirn.>", "mirn.acp.u.b.*.input", true},
      {">", "mirn.acp.u.b.*.input", true},
      {"mirn.acp.u.b.*.result", "mirn.acp.u.b.*.result", true},
      {"mirn.acp.*.*.*.result", "mirn.acp.u.b.*.result", true},
      {"mirn.acp.u.b.c.result", "mirn.acp.u.b.*.result", false},  // one conversation only
      {"mirn.acp.u.b.*.result", "mirn.acp.u.b.*.input", false},
      {"mirn.acp.u.b.*.input", "mirn.acp.u.b.>", false},
      {"mirn.acp.u.>", "mirn.acp.u", false},  // ">" needs one token more
      {"mirn.acp.u.b2.>", "mirn.acp.u.b.*.result", false},
      {"mirn.acp.u.b", "mirn.acp.u.b.*.result", false},
      {"mirn.acp.u.b.*.result.x", "mirn.acp.u.b.*.result", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubjectCovers(c.filter, c.subject), c.covers) << c.filter << " / " << c.subject;
  }
}

}  // namespace
}  // namespace mirn::natsbus
