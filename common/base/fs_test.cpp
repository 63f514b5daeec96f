/*
 * Exercises directory creation and file reading against real files in a temporary directory made
 * anew for each test. The tests check failures as closely as successes: the exact message, the
 * name of the system call and the errno value. The reading tests compare whole contents, so a byte
 * lost or added at the end of a read shows up.
 */
#include "common/base/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/tempdir.hpp"

namespace mirn::base {
namespace {

using testsupport::ModeOf;

TEST(MkdirAllTest, CreatesParentsWithModeAndAcceptsExisting) {
  // The umask is fixed because mkdir clears its bits from the requested mode: 022 leaves 0750
  // whole, while an inherited 077 would make it 0700.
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
  // The error names "f", the element that blocks the way, and not the deeper path that was asked
  // for.
  st = MkdirAll(tmp / "f/sub", 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + (tmp / "f") + ": not a directory");
}

TEST(ReadFileTest, ReadsEveryByteAndTellsWhichCallFailed) {
  testsupport::TempDir tmp;
  // Longer than one read, with a NUL and no final line end.
  std::string content(20000, 'x');
  // A NUL inside the data shows that the length does not come from a C string.
  content[100] = '\0';
  content += "end";
  testsupport::WriteFile(tmp / "f", content);
  auto got = ReadFile(tmp / "f");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, content);

  testsupport::WriteFile(tmp / "empty", "");
  got = ReadFile(tmp / "empty");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");

  struct Case {
    std::string path;
    std::string op;
    int errnum;
  } cases[] = {
      {tmp / "missing", "open", ENOENT},
      {tmp / "f/below", "open", ENOTDIR},
      {tmp.path(), "read", EISDIR},
  };
  for (const auto& c : cases) {
    auto r = ReadFile(c.path);
    ASSERT_FALSE(r) << c.path;
    const FileError* e = As<FileError>(r.error());
    ASSERT_NE(e, nullptr) << c.path;
    EXPECT_EQ(e->op, c.op) << c.path;
    EXPECT_EQ(e->errnum, c.errnum) << c.path;
    EXPECT_EQ(r.error().message(), ErrnoError(c.errnum).message()) << c.path;
  }
}

// The size hint only sizes the first read: a wrong one (a file that grew or
// shrank since it was stat'ed) still gives every byte.
TEST(ReadAllTest, EveryByteWhateverTheSizeHint) {
  testsupport::TempDir tmp;
  const std::string content(3000, 'y');
  testsupport::WriteFile(tmp / "f", content);
  for (size_t hint : {size_t(0), size_t(1), content.size() - 1, content.size(), content.size() + 1, size_t(100000)}) {
    // Each hint gets a fresh descriptor, since reading moves the file offset and a reused one
    // would start at the end.
    int fd = ::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto got = ReadAll(fd, hint);
    ::close(fd);
    ASSERT_TRUE(got) << "hint " << hint;
    EXPECT_EQ(*got, content) << "hint " << hint;
  }
}

}  // namespace
}  // namespace mirn::base
