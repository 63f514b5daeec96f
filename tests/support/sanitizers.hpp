// Whether the tests run under a sanitizer, which makes every process several
// times slower and larger: figures of time, CPU and memory are then printed
// but not held to the bounds of a plain build.
#pragma once

namespace mirn::testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

}  // namespace mirn::testsupport
