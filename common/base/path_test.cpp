/*
 * Runs tables of inputs and expected results through the path helpers; a failing row prints its
 * input.
 */
#include "common/base/path.hpp"

#include <gtest/gtest.h>

namespace mirn::base {
namespace {

TEST(PathTest, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {".", "."},
      {"/", "/"},         {"//a//b/", "/a/b"},
      {"./a/./b", "a/b"}, {"a/b/../c", "a/c"},
      {"a/../..", ".."},  {"../../x", "../../x"},
      {"/../a", "/a"},    {"/a/b/../../..", "/"},
      {"a/", "a"},        {"a/..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathTest, JoinPath) {
  struct Case {
    std::string a, b, want;
  };
  // An absolute first part stays absolute, and ".." in the second part climbs into the first:
  // "/x/y" with "../z" gives "/x/z".
  const Case cases[] = {
      {"a", "b", "a/b"},
      {"/cfg/", "mirn-acp.yaml", "/cfg/mirn-acp.yaml"},
      {"", "b", "b"},
      {"a", "", "a"},
      {"", "", ""},
      {"/x/y", "../z", "/x/z"},
      {"rel/dir", "logs", "rel/dir/logs"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(PathTest, DirName) {
  // A trailing slash counts as an empty last element, so "a/b/" gives "a/b" and not "a".
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/c", "a/b"}, {"c", "."}, {"/c", "/"}, {"/a//b", "/a"}, {"a/b/", "a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DirName(in), want) << in;
}

}  // namespace
}  // namespace mirn::base
