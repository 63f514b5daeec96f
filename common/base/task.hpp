// Detached tasks on threads of their own, for work that may block for long
// (a turn waits for the agent) and must not hold up its caller.
#pragma once

#include <cstddef>
#include <functional>

namespace mirn::base {

// Stack of a task's thread. The program's parsers and encoders do not
// recurse on their input, so a task needs little; a small stack makes the
// start and end of hundreds of concurrent tasks cheap (fewer page tables,
// and finished stacks are kept for reuse).
inline constexpr size_t kTaskStackBytes = 256u << 10;

// Runs `fn` on a new detached thread with a kTaskStackBytes stack. When no
// thread can be started, runs it on the calling thread instead, so that the
// work is late rather than lost.
void StartTask(std::function<void()> fn);

}  // namespace mirn::base
