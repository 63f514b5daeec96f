// The `serve` command: runs one bridge until SIGINT or SIGTERM.
#pragma once

#include <string>

#include "common/base/error.hpp"

namespace mirn::cmd {

// Runs the bridge with the --config-dir and --profile values (either may be
// empty). Returns success only after a shutdown signal.
base::Status runServe(const std::string& config_dir, const std::string& profile);

}  // namespace mirn::cmd
