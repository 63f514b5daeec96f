// Where the Mirn configuration directory is: the --config-dir value, else
// $MIRN_CONFIG_DIR, else the per-user configuration directory joined with "mirn".
#pragma once

#include <string>

#include "common/base/error.hpp"

namespace mirn::usersession {

base::Result<std::string> ResolveDir(const std::string& override_dir);

// The per-user default: $XDG_CONFIG_HOME/mirn or $HOME/.config/mirn.
base::Result<std::string> defaultDir();

// defaultDir() for help texts, or a fixed phrase when it cannot be determined.
std::string DefaultDirHint();

}  // namespace mirn::usersession
