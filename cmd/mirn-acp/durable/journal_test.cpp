// The turn journal on disk: which turns a start finds unfinished or
// recently ended, whatever a crash left behind.
#include "cmd/mirn-acp/durable/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/tempdir.hpp"

namespace mirn::cmd {
namespace {

std::vector<std::string> Ids(const std::vector<JournalTurn>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(t.turnID);
  return out;
}

TEST(TurnJournalTest, ReopenFindsWhatDidNotEnd) {
  testsupport::TempDir dir;
  const std::string path = JournalPath(dir.path(), "p");
  {
    auto j = TurnJournal::Open(path, std::chrono::seconds(600));
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_TRUE((*j)->Unfinished().empty());
    ASSERT_TRUE((*j)->Begin({"t1", "c1", "a1"}));
    ASSERT_TRUE((*j)->Begin({"t2", "c2", ""}));
    ASSERT_TRUE((*j)->Begin({"t3", "c1", ""}));
    ASSERT_TRUE((*j)->End("t2"));
    ASSERT_TRUE((*j)->Abandon("t3"));  // never ran: not "ended", not unfinished
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A crash in the middle of a line leaves it cut short.
  testsupport::WriteFile(path, testsupport::ReadFile(path) + "{\"begin\":\"t4\",\"conv");

  auto j = TurnJournal::Open(path, std::chrono::seconds(600));
  ASSERT_TRUE(j) << j.error().message();
  ASSERT_EQ(Ids((*j)->Unfinished()), std::vector<std::string>{"t1"});
  EXPECT_EQ((*j)->Unfinished()[0].convID, "c1");
  EXPECT_EQ((*j)->Unfinished()[0].activityChannelID, "a1");
  EXPECT_EQ((*j)->RecentlyEnded(), std::vector<std::string>{"t2"});
  ASSERT_TRUE((*j)->End("t1"));
  j->reset();

  // Without a memory of ended turns, the file shrinks to nothing.
  auto last = TurnJournal::Open(path, std::chrono::seconds(0) - std::chrono::seconds(1));
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_TRUE((*last)->Unfinished().empty());
  EXPECT_TRUE((*last)->RecentlyEnded().empty());
  EXPECT_EQ(testsupport::ReadFile(path), "");
}

TEST(TurnJournalTest, UnwritablePlaceIsAnErrorNamingTheFile) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "var", "a file where the directory should be");
  auto j = TurnJournal::Open(JournalPath(dir.path(), "p"));
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().message().find("turn journal " + JournalPath(dir.path(), "p")), std::string::npos)
      << j.error().message();
}

}  // namespace
}  // namespace mirn::cmd
