#include "common/usersession/sessionlock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "tests/support/tempdir.hpp"

namespace mirn::usersession {
namespace {

using namespace std::chrono_literals;

TEST(SessionLockTest, HeldLockIsWaitedForWithinItsBound) {
  testsupport::TempDir dir;
  const std::string session = dir / "config.json";
  auto first = SessionLock::Acquire(base::Context::Background(), session, 1s);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(testsupport::ModeOf(dir / "config.json.lock"), 0600u);

  // Held: a second holder (its own open file, as another process has) waits, then gives up.
  auto second = SessionLock::Acquire(base::Context::Background(), session, 200ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "the session file lock " + dir / "config.json.lock" + " is held by another process for more than 200ms");
  // A cancelled context ends the wait.
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread cancel([&] { ctx.Cancel(); });
  auto cancelled = SessionLock::Acquire(ctx, session, 30s);
  cancel.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error().message();

  // Released: taken at once; a link in the lock's place is refused, not followed.
  { auto gone = std::move(*first); }
  EXPECT_TRUE(SessionLock::Acquire(base::Context::Background(), session, 1s));
  std::filesystem::remove(dir / "config.json.lock");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "config.json.lock");
  EXPECT_FALSE(SessionLock::Acquire(base::Context::Background(), session, 1s));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace mirn::usersession
