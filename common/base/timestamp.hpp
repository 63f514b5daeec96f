// A point in time as RFC 3339 text carries it: an instant with nanoseconds
// plus the offset from UTC it is shown in. Unlike time_t-based helpers it
// holds the zero time (0001-01-01T00:00:00Z), which stands for "no time".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.hpp"

namespace mirn::base {

struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z; the default is the zero time.
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0..999999999
  int32_t offset_seconds = 0;  // offset from UTC used when formatting

  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  // The present moment in the local time zone.
  static Timestamp Now();

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }

  // The same instant, whatever the offsets.
  bool SameInstant(const Timestamp& other) const { return unix_seconds == other.unix_seconds && nanos == other.nanos; }

  // This moment moved by `d`, keeping the offset.
  Timestamp Add(std::chrono::nanoseconds d) const;

  // Nanoseconds since 1970 (saturating far outside that range).
  int64_t UnixNanos() const;
};

// RFC 3339 text: fraction only when non-zero, trailing zeros dropped,
// "Z" for a zero offset, else ±hh:mm.
std::string FormatRFC3339(const Timestamp& t);

// Parses RFC 3339 text ("2024-05-01T10:00:00.5+02:00").
Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace mirn::base
