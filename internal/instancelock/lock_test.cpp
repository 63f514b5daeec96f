/*
 * Exercises the profile lock on real files in temporary directories: its path, modes and content,
 * the refusal of a second holder, and release by call, by destruction and by the death of the
 * process. Most cases need one process only, because flock conflicts between separate opens of a
 * file even inside the same process. One test forks a child, to have a holder with another process
 * id.
 */
#include "internal/instancelock/lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/tempdir.hpp"

namespace mirn::instancelock {
namespace {

// Keeps the permission bits and drops the file type. A failed stat gives 0, which matches none of
// the modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Pid() { return std::to_string(getpid()) + "\n"; }

std::string Refusal(const std::string& profile, const std::string& path) {
  return "another mirn-acp is already serving profile \"" + profile + "\" (lock held on " + path +
         "); stop it first, or use a different profile";
}

class LockTest : public ::testing::Test {
 protected:
  // Modes of new files depend on the umask, so a fixed one makes the checks independent of the
  // caller's shell.
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }
  testsupport::TempDir tmp_;
  mode_t old_umask_ = 0;
};

TEST_F(LockTest, FirstAcquireCreatesDirectoryAndFile) {
  std::string dir = tmp_ / "cfg";  // not there yet: created with its parents
  auto lock = Acquire(dir, "work");
  ASSERT_TRUE(lock) << lock.error().message();
  std::string path = dir + "/var/mirn-acp-work.lock";
  EXPECT_EQ(lock->path(), path);
  EXPECT_EQ(ModeOf(dir + "/var"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(testsupport::ReadFile(path), Pid());
  lock->Release();
  EXPECT_EQ(testsupport::ReadFile(path), Pid()) << "the file and its content stay after release";
}

TEST_F(LockTest, SecondAcquireIsRefusedUntilRelease) {
  auto first = Acquire(tmp_.path(), "work");
  ASSERT_TRUE(first);
  std::string path = tmp_ / "var/mirn-acp-work.lock";

  // This opens the file anew, so the kernel treats it as a rival of `first` although both are in
  // one process.
  auto second = Acquire(tmp_.path(), "work");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), Refusal("work", path));
  EXPECT_TRUE(first->held());

  first->Release();
  auto third = Acquire(tmp_.path(), "work");
  ASSERT_TRUE(third) << third.error().message();
}

TEST_F(LockTest, RefusalLeavesTheHoldersContent) {
  // Another process holds the lock; its content must survive our refused attempt.
  auto probe = Acquire(tmp_.path(), "w");
  ASSERT_TRUE(probe);
  std::string path = probe->path();
  probe->Release();

  // Carries one byte from the child once its attempt is over.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = Acquire(tmp_.path(), "w");
    char c = held ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    // Keeps the child alive, and so its descriptor open and the lock held.
    pause();  // killed by the parent
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has reported; without this wait the parent could take the lock first.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  std::string holder = std::to_string(child) + "\n";
  EXPECT_EQ(testsupport::ReadFile(path), holder);

  auto refused = Acquire(tmp_.path(), "w");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), Refusal("w", path));
  EXPECT_EQ(testsupport::ReadFile(path), holder);

  kill(child, SIGKILL);
  // Waiting for the child makes sure that its descriptors are closed before the next attempt.
  // SIGKILL runs no destructor, so the kernel alone frees the lock.
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  auto after = Acquire(tmp_.path(), "w");
  ASSERT_TRUE(after) << "a killed holder leaves the lock free";
  EXPECT_EQ(testsupport::ReadFile(path), Pid());
}

TEST_F(LockTest, ProfilesAndDirectoriesAreIndependent) {
  auto work = Acquire(tmp_ / "a", "work");
  auto home = Acquire(tmp_ / "a", "home");
  auto other_dir = Acquire(tmp_ / "b", "work");
  EXPECT_TRUE(work);
  EXPECT_TRUE(home);
  EXPECT_TRUE(other_dir);
}

// The mode passed to open counts only for a new file, so 0644 stays. The old text is longer than a
// process id, so leftovers would show if the file were not emptied.
TEST_F(LockTest, ExistingFileIsReusedWithItsMode) {
  mkdir((tmp_ / "var").c_str(), 0700);
  std::string path = tmp_ / "var/mirn-acp-p.lock";
  testsupport::WriteFile(path, "old content that is longer than a pid\n");
  chmod(path.c_str(), 0644);
  auto lock = Acquire(tmp_.path(), "p");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(testsupport::ReadFile(path), Pid());
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ModeOf(tmp_ / "var"), 0700u);
}

TEST_F(LockTest, Errors) {
  testsupport::WriteFile(tmp_ / "var", "a file, not a directory");
  auto r = Acquire(tmp_.path(), "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create " + (tmp_ / "var") + ": mkdir " + (tmp_ / "var") + ": not a directory");

  testsupport::TempDir other;
  std::string path = other / "var/mirn-acp-p.lock";
  mkdir((other / "var").c_str(), 0755);
  // Opening a directory with O_CREAT fails, so this error comes from the open and not from the
  // lock.
  mkdir(path.c_str(), 0755);  // the lock file's place is taken by a directory
  r = Acquire(other.path(), "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lock " + path + ": is a directory");
}

TEST_F(LockTest, MoveKeepsTheHoldAndDestructionReleases) {
  {
    auto lock = Acquire(tmp_.path(), "m");
    ASSERT_TRUE(lock);
    // `lock` still holds a Lock afterwards, but an empty one.
    Lock moved = std::move(*lock);
    EXPECT_FALSE(lock->held());
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(Acquire(tmp_.path(), "m"));
    lock->Release();  // no effect on an empty lock
    EXPECT_FALSE(Acquire(tmp_.path(), "m"));
  }
  // Succeeds only because `moved` was destroyed at the end of the block.
  EXPECT_TRUE(Acquire(tmp_.path(), "m"));
}

}  // namespace
}  // namespace mirn::instancelock
