// The JSON-lines logger: one object per line, keys in a fixed order
// ("level", "build", logger fields, call fields, "time", "message"),
// each line handed to the output in one write.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/base/error.hpp"

namespace mirn::logging {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// One key and its value, already encoded as JSON.
struct Field {
  std::string key;
  std::string json;
};

Field Str(std::string_view key, std::string_view value);
Field Int(std::string_view key, int64_t value);
// The error's message under "error".
Field Err(const base::Error& err);

class Logger {
 public:
  // A copy that carries one more field on every line.
  Logger With(std::string_view key, std::string_view value) const;

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields) const;

 private:
  std::string fields_;  // encoded as `,"key":value` pairs
};

// Sets the threshold from a level name (empty or unknown: info) and sends
// every line to `fd` (-1: standard error). Call only before threads start.
void Setup(std::string_view level, int fd = -1);

// The process-wide logger.
const Logger& L();

// RFC 3339 local time with up to nine fractional digits, trailing zeros
// dropped, "Z" for a zero offset.
std::string FormatTime(const timespec& ts);

// The same form for a given offset from UTC, in seconds.
std::string FormatTimeWithOffset(const timespec& ts, long offset_seconds);

}  // namespace mirn::logging
