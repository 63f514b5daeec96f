// ULID text ids: 26 characters of Crockford base-32, time first, so ids of one
// process sort in the order they were made. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace mirn::ids {

std::string New();

// Appends a new id to `out`: New() without a string of its own.
void AppendNew(std::string& out);

// The text form of a 48-bit millisecond time and an 80-bit random part
// (`hi` holds the upper 16 bits of it).
std::string Encode(uint64_t millis, uint16_t rand_hi, uint64_t rand_lo);

}  // namespace mirn::ids
