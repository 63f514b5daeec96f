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

// Refuses a directory that someone other than this user could change, as
// ssh refuses such a ~/.ssh: one that belongs to another user (root
// excepted) or that the group or others may write. Whoever can write the
// directory can swap the session file for a link and have the next refresh
// write the tokens elsewhere, or slip in tokens of their own. A missing
// directory passes (it is created 0700 when needed); the texts say what to do.
base::Status CheckPrivateDir(const std::string& dir);

}  // namespace mirn::usersession
