/*
 * Checks which source wins when the configuration directory is resolved, and which directory modes
 * and owners are accepted for it. The resolving tests set the environment variables themselves, so
 * the developer's own settings do not decide the result. The permission test changes one temporary
 * directory step by step, so its steps depend on their order.
 */
#include "common/usersession/configdir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/env.hpp"
#include "tests/support/tempdir.hpp"

namespace mirn::usersession {
namespace {

TEST(ResolveDirTest, Table) {
  struct Case {
    std::string name;
    std::string override_dir, mirn_config_dir, xdg, home;
    std::string want;  // when want_error is empty
    std::string want_error;
  };
  // An empty string stands for "not set", which the code treats alike. The order shows in the
  // overlaps: the first row sets all four sources, and each later winner has the ones before it
  // empty.
  const Case cases[] = {
      {"override wins over env", "/flag", "/env", "/xdg", "/home/u", "/flag", ""},
      {"override used unchanged", "rel//dir/../x", "", "", "/home/u", "rel//dir/../x", ""},
      {"env when no override", "", "/env", "/xdg", "/home/u", "/env", ""},
      {"relative env kept", "", "some/where", "", "", "some/where", ""},
      {"xdg when both empty", "", "", "/xdg", "/home/u", "/xdg/mirn", ""},
      {"home fallback", "", "", "", "/home/u", "/home/u/.config/mirn", ""},
      {"xdg relative", "", "", "rel", "/home/u", "", "path in $XDG_CONFIG_HOME is relative"},
      {"nothing defined", "", "", "", "", "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnv env;
    env.Set("MIRN_CONFIG_DIR", c.mirn_config_dir);
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    auto got = ResolveDir(c.override_dir);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error) << c.name;
    }
  }
}

TEST(ResolveDirTest, DefaultDirHintNeverFails) {
  testsupport::ScopedEnv env;
  env.Unset("XDG_CONFIG_HOME");
  env.Set("HOME", "/home/u");
  EXPECT_EQ(DefaultDirHint(), "/home/u/.config/mirn");
  env.Unset("HOME");
  // With both variables missing defaultDir() fails, and the hint is the literal text
  // "$XDG_CONFIG_HOME/mirn", which still ends as a real path would.
  std::string hint = DefaultDirHint();
  EXPECT_FALSE(hint.empty());
  EXPECT_TRUE(hint.ends_with("/mirn")) << hint;
}

// Reading by others is accepted (0755), as only the write bits count. 0702 shows that a single
// such bit is enough, and 01777 that the sticky bit does not help.
TEST(CheckPrivateDirTest, OnlyTheUserMayWrite) {
  testsupport::TempDir dir;
  struct Case {
    mode_t mode;
    std::string error;  // empty: accepted
  } cases[] = {
      {0700, ""},
      {0755, ""},
      {0500, ""},
      {0770, "directory " + dir.path() + " is writable by other users (mode 0770); run: chmod go-w " + dir.path()},
      {0702, "directory " + dir.path() + " is writable by other users (mode 0702); run: chmod go-w " + dir.path()},
      {01777, "directory " + dir.path() + " is writable by other users (mode 1777); run: chmod go-w " + dir.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
    auto st = CheckPrivateDir(dir.path());
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
  chmod(dir.path().c_str(), 0700);
  // Nothing exists at this path, so there is no mode to judge and the check passes.
  EXPECT_TRUE(CheckPrivateDir(dir / "not-made-yet"));
  // Only root can give a directory away, so the owner check runs for root alone. The mode is 0700
  // by now, which leaves the owner as the sole ground for refusal; the "(0)" in the text is root's
  // own id.
  if (geteuid() == 0) {
    // Another user's directory (root may hand it over).
    ASSERT_EQ(chown(dir.path().c_str(), 12345, 12345), 0);
    auto st = CheckPrivateDir(dir.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "directory " + dir.path() + " belongs to user id 12345, not to you (0); it must be yours alone");
  }
}

}  // namespace
}  // namespace mirn::usersession
