// The turns a durable bridge has taken from the bus and not yet answered,
// kept in a small append-only file in the profile's state directory, each
// line synced to disk before the turn runs. A bridge that stops in the
// middle of a turn (killed, crashed, the machine lost power) finds the turn
// here at its next start and gives it an error result.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/error.hpp"

namespace mirn::cmd {

// Where a turn's result goes.
struct JournalTurn {
  std::string turnID;
  std::string convID;
  std::string activityChannelID;
};

class TurnJournal {
 public:
  // Opens (creating) the journal at `path`, reads the turns it holds that
  // have no end and those that ended within `keep_ended`, and rewrites it
  // with only those. A line cut short by a crash is ignored.
  static base::Result<std::unique_ptr<TurnJournal>> Open(const std::string& path,
                                                         std::chrono::seconds keep_ended = std::chrono::seconds(0));
  ~TurnJournal();
  TurnJournal(const TurnJournal&) = delete;
  TurnJournal& operator=(const TurnJournal&) = delete;

  // The turns found unfinished at Open, in the order they began.
  const std::vector<JournalTurn>& Unfinished() const { return unfinished_; }
  // The turn ids found ended within `keep_ended` at Open.
  const std::vector<std::string>& RecentlyEnded() const { return ended_; }

  // Records that a turn began / ended; returns once the line is on disk.
  base::Status Begin(const JournalTurn& turn);
  base::Status End(const std::string& turn_id);
  // Forgets a turn that began but never ran (its prompt comes again).
  base::Status Abandon(const std::string& turn_id);

  const std::string& path() const { return path_; }

 private:
  TurnJournal(std::string path, int fd, std::vector<JournalTurn> unfinished, std::vector<std::string> ended);
  base::Status append(const std::string& line);

  const std::string path_;
  std::mutex mu_;  // one append at a time
  int fd_ = -1;
  std::vector<JournalTurn> unfinished_;
  std::vector<std::string> ended_;
};

// The journal's file for a profile: <config dir>/var/mirn-acp-<profile>.turns.
std::string JournalPath(const std::string& config_dir, const std::string& profile);

}  // namespace mirn::cmd
