// The command line of mirn-acp: the command tree, the pre-run step that opens
// the log file, and the "command failed" report.
#pragma once

namespace mirn::cmd {

// Runs the program and returns its exit status.
int Main(int argc, char** argv);

}  // namespace mirn::cmd
