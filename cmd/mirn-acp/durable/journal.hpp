// The turns a durable bridge has taken from the bus and not yet answered,
// kept in a small append-only file in the profile's state directory, each
// line synced to disk before the turn runs. A bridge that stops in the
// middle of a turn (killed, crashed, the machine lost power) finds the turn
// here at its next start and gives it an error result.
//
// The file must be a regular file of its own (no link, no FIFO); it is read
// without blocking and rewritten through a temporary file of an exclusive
// name. A start answers at most a bounded number of unfinished turns: the
// oldest beyond it, by when their prompts were sent, are expired unanswered.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/error.hpp"

namespace mirn::cmd {

// Where a turn's result goes, and when its prompt was sent.
struct JournalTurn {
  std::string turnID;
  std::string convID;
  std::string activityChannelID;
  // When the stream stored the prompt; the zero time when unknown (a line
  // of an older journal), which counts as the oldest.
  std::chrono::system_clock::time_point promptSentAt{};
};

// The unfinished turns a start answers at most; a start with more expires
// the oldest, so that it stays quick whatever the journal holds.
inline constexpr size_t kJournalMaxUnfinished = 1024;

// What a start expired unanswered.
struct JournalExpiry {
  size_t turns = 0;
  // The newest prompt among them (the zero time when none had a time).
  std::chrono::system_clock::time_point newestPrompt{};
};

class TurnJournal {
 public:
  // Opens (creating) the journal at `path`, reads the turns it holds that
  // have no end and those that ended within `keep_ended`, and rewrites it
  // with only those, keeping at most `max_unfinished` unfinished turns (the
  // newest by their prompts). A line cut short by a crash is ignored.
  static base::Result<std::unique_ptr<TurnJournal>> Open(const std::string& path,
                                                         std::chrono::seconds keep_ended = std::chrono::seconds(0),
                                                         size_t max_unfinished = kJournalMaxUnfinished);
  ~TurnJournal();
  TurnJournal(const TurnJournal&) = delete;
  TurnJournal& operator=(const TurnJournal&) = delete;

  // The turns found unfinished at Open and kept, in the order they began.
  const std::vector<JournalTurn>& Unfinished() const { return unfinished_; }
  // The unfinished turns Open dropped to stay within its bound.
  const JournalExpiry& Expired() const { return expired_; }
  // The turn ids found ended within `keep_ended` at Open.
  const std::vector<std::string>& RecentlyEnded() const { return ended_; }

  // Records that a turn began / ended; returns once the line is on disk.
  base::Status Begin(const JournalTurn& turn);
  base::Status End(const std::string& turn_id);
  // Forgets a turn that began but never ran (its prompt comes again).
  base::Status Abandon(const std::string& turn_id);

  const std::string& path() const { return path_; }

 private:
  TurnJournal(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  base::Status append(const std::string& line);

  const std::string path_;
  std::mutex mu_;  // one append at a time
  int fd_ = -1;
  std::vector<JournalTurn> unfinished_;
  JournalExpiry expired_;
  std::vector<std::string> ended_;
};

// The journal's file for a profile: <config dir>/var/mirn-acp-<profile>.turns.
std::string JournalPath(const std::string& config_dir, const std::string& profile);

}  // namespace mirn::cmd
