#include "common/base/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/tempdir.hpp"

namespace mirn::base {
namespace {

using testsupport::ModeOf;

TEST(MkdirAllTest, CreatesParentsWithModeAndAcceptsExisting) {
  mode_t old = umask(022);
  testsupport::TempDir tmp;
  std::string deep = tmp / "a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0750));
  EXPECT_EQ(ModeOf(tmp / "a"), 0750u);
  EXPECT_EQ(ModeOf(deep), 0750u);
  EXPECT_TRUE(MkdirAll(deep, 0700)) << "an existing directory is fine";
  EXPECT_EQ(ModeOf(deep), 0750u) << "and keeps its mode";
  umask(old);
}

TEST(MkdirAllTest, RefusesAFileInTheWay) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp / "f", "x");
  auto st = MkdirAll(tmp / "f", 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + (tmp / "f") + ": not a directory");
  st = MkdirAll(tmp / "f/sub", 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + (tmp / "f") + ": not a directory");
}

}  // namespace
}  // namespace mirn::base
