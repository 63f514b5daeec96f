// Conversations bound to this bridge: the `new` command.
#pragma once

#include <string>

#include "common/base/error.hpp"

namespace mirn::cmd {

// Creates an "acp" conversation bound to this bridge (and to `cwd` when not
// empty) and prints its id. Arguments are the --config-dir, --profile and
// --cwd values, each empty when not given.
base::Status runNew(const std::string& config_dir, const std::string& profile, const std::string& cwd);

}  // namespace mirn::cmd
