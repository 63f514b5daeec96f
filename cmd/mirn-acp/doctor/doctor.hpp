// `mirn-acp doctor`: checks the whole set-up of one profile (configuration,
// session, identity provider, bus, backend, a running bridge and, with
// --agent, the agent itself), one line per check, and says what to do.
#pragma once

#include <ostream>

#include "cmd/mirn-acp/doctor/checks.hpp"

namespace mirn::cmd {

// Runs every check in order and returns the exit status: 0 when none
// failed, 1 otherwise. Lines (or the JSON document) go to `out`.
int runDoctor(const doctor::Options& opts, std::ostream& out);

}  // namespace mirn::cmd
