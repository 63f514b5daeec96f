// The one plain line a failed command leaves where a person looks: on a
// terminal, or in the systemd journal when it holds standard error. The log
// file keeps the full account either way.
#pragma once

#include <string>

#include "common/base/error.hpp"

namespace mirn::cmd {

// Whether standard error is a terminal, or the stream that JOURNAL_STREAM
// ("<device>:<inode>") names.
bool stderrIsWatched();

// The line "mirn-acp: <reason> (log: <log_path>)", on one line.
std::string failureLine(const base::Error& err, const std::string& log_path);

// Writes failureLine to standard error when stderrIsWatched().
void tellWatcher(const base::Error& err, const std::string& log_path);

}  // namespace mirn::cmd
