// File-system helpers shared by the parts that create their own directories.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/base/error.hpp"

namespace mirn::base {

// Creates `dir` and any missing parents with `mode` (subject to the umask).
// An existing directory is fine; an existing non-directory is
// "mkdir <path>: not a directory". Other failures: "mkdir <path>: <errno text>".
Status MkdirAll(const std::string& dir, mode_t mode);

}  // namespace mirn::base
