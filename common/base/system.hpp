// Facts and settings of the process and its machine.
#pragma once

#include <string>

namespace mirn::base {

// The machine's host name, or "" when the system gives none.
std::string HostName();

// Makes a write to a pipe or socket whose reader has gone fail with EPIPE
// instead of ending the process. Process-wide; called first thing in main,
// and by the agent connection for programs that use it without our main
// (tests, benchmarks). Children get the default action back at spawn.
void IgnoreSIGPIPE();

// Names the calling thread (at most 15 bytes are kept), as `top -H`, `ps -L`
// and /proc/<pid>/task/<tid>/comm show it.
void NameThisThread(const char* name);

}  // namespace mirn::base
