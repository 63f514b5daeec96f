// The build version, fixed when the program is built.
#pragma once

namespace mirn::buildinfo {

inline constexpr const char* Version = MIRN_BUILD_VERSION;

}  // namespace mirn::buildinfo
