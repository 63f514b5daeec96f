// The turn journal on disk: which turns a start finds unfinished or
// recently ended, whatever a crash left behind.
#include "cmd/mirn-acp/durable/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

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

// Whatever stands in the journal's place that is not a file of its own is
// refused at once, and nothing is written through it.
TEST(TurnJournalTest, WhatIsNoFileOfItsOwnIsRefusedUntouched) {
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"a link to another file", "is a symbolic link"},
      {"a directory", "is a directory, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = JournalPath(dir.path(), "p");
    const std::string target = dir / "elsewhere";
    testsupport::WriteFile(target, "{\"begin\":\"t1\",\"conversation_id\":\"c1\"}\n");
    ASSERT_TRUE(TurnJournal::Open(path));  // makes var/
    ASSERT_EQ(unlink(path.c_str()), 0);
    if (c.error.starts_with("is a symbolic link")) {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    auto j = TurnJournal::Open(path);
    ASSERT_FALSE(j);
    EXPECT_TRUE(j.error().message().starts_with("turn journal " + path + ": " + c.error)) << j.error().message();
    EXPECT_EQ(testsupport::ReadFile(target), "{\"begin\":\"t1\",\"conversation_id\":\"c1\"}\n");
  }
}

// The temporary file of the rewrite has a name of its own: a link left
// where an earlier version put it is not written through, and the
// leftovers of an interrupted rewrite go.
TEST(TurnJournalTest, TheRewriteWritesThroughNoLinkAndSweepsItsLeftovers) {
  testsupport::TempDir dir;
  const std::string path = JournalPath(dir.path(), "p");
  ASSERT_TRUE(TurnJournal::Open(path));
  const std::string target = dir / "precious";
  testsupport::WriteFile(target, "keep me");
  ASSERT_EQ(symlink(target.c_str(), (path + ".tmp").c_str()), 0);
  testsupport::WriteFile(path + ".tmp.a1B2c3", "left by a crash");
  testsupport::WriteFile(JournalPath(dir.path(), "other"), "another profile's");
  {
    auto j = TurnJournal::Open(path);
    ASSERT_TRUE(j) << j.error().message();
    ASSERT_TRUE((*j)->Begin({"t1", "c1", ""}));
  }
  EXPECT_EQ(testsupport::ReadFile(target), "keep me");
  struct stat st {};
  EXPECT_NE(lstat((path + ".tmp.a1B2c3").c_str(), &st), 0);
  EXPECT_EQ(testsupport::ReadFile(JournalPath(dir.path(), "other")), "another profile's");
  auto j = TurnJournal::Open(path);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(Ids((*j)->Unfinished()), std::vector<std::string>{"t1"});
}

// A start answers the unfinished turns whose prompts are the newest, up to
// its bound, in the order they began; the older ones are dropped for good.
TEST(TurnJournalTest, AStartKeepsTheNewestUnfinishedTurnsWithinItsBound) {
  testsupport::TempDir dir;
  const std::string path = JournalPath(dir.path(), "p");
  ASSERT_TRUE(TurnJournal::Open(path));
  // Turn ids in the order they began, with when their prompts were sent
  // (0: a line without a time, of an older journal).
  const std::vector<std::pair<std::string, int64_t>> began = {
      {"a", 500}, {"b", 0}, {"c", 100}, {"d", 900}, {"e", 300}, {"f", 700}, {"g", 200}, {"h", 800},
  };
  std::string lines;
  for (const auto& [id, at] : began) {
    nlohmann::json j = {{"begin", id}, {"conversation_id", "c1"}};
    if (at != 0) j["sent_at"] = at;
    lines += j.dump() + "\n";
  }
  lines += "{\"end\":\"h\",\"at\":1}\n";
  testsupport::WriteFile(path, lines);

  auto j = TurnJournal::Open(path, std::chrono::seconds(0), 4);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(Ids((*j)->Unfinished()), (std::vector<std::string>{"a", "d", "e", "f"}));
  EXPECT_EQ((*j)->Unfinished()[1].promptSentAt, std::chrono::system_clock::time_point(std::chrono::seconds(900)));
  EXPECT_EQ((*j)->Expired().turns, 3u);
  EXPECT_EQ((*j)->Expired().newestPrompt, std::chrono::system_clock::time_point(std::chrono::seconds(200)));
  j->reset();

  auto again = TurnJournal::Open(path, std::chrono::seconds(0), 4);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Ids((*again)->Unfinished()), (std::vector<std::string>{"a", "d", "e", "f"}));
  EXPECT_EQ((*again)->Expired().turns, 0u);
}

}  // namespace
}  // namespace mirn::cmd
