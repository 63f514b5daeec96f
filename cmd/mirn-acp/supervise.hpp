// Agent supervision of the bridge: bridge::supervise (supervise.cpp) runs on
// its own thread from serve's start-up, waits for the agent connection to end
// and dials the agent again, until the bridge shuts down.
#pragma once

#include <chrono>

namespace mirn::cmd {

// The pause before each dial of an agent that ended or failed to start.
inline constexpr auto kRedialDelay = std::chrono::seconds(2);

}  // namespace mirn::cmd
