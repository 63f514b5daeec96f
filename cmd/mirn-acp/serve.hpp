// The `serve` driver: brings the bridge up in order, waits for SIGINT,
// SIGTERM or SIGHUP, and takes everything down in reverse order.
#pragma once

#include <string>

#include "common/acp/types.hpp"
#include "common/base/error.hpp"
#include "internal/config/config.hpp"

namespace mirn::cmd {

// Returns only after a signal (success) or a start-up failure.
base::Status runServe(const std::string& config_dir, const std::string& profile);

// The answer to a discovery request.
acp::BridgeInfo bridgeInfo(const config::Config& cfg);

}  // namespace mirn::cmd
