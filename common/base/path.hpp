// Lexical path helpers that behave like the usual "clean and join" of paths:
// repeated separators, "." and ".." are resolved without touching the disk.
#pragma once

#include <string>
#include <string_view>

namespace mirn::base {

// The shortest equivalent path ("" becomes ".").
std::string CleanPath(std::string_view path);

// `a` and `b` joined with one "/", then cleaned; empty parts are skipped.
std::string JoinPath(std::string_view a, std::string_view b);

// Everything before the last element ("a/b/c" → "a/b", "c" → ".").
std::string DirName(std::string_view path);

}  // namespace mirn::base
