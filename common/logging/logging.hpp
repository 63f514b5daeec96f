// The JSON-lines logger: one object per line, keys in a fixed order
// ("level", "build", logger fields, call fields, "time", "message"),
// each line handed to the output in one write. Written to a file, the log
// is rotated by size, so that it cannot fill the disk.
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
// every line to `fd` (-1: standard error), without rotation. Call only
// before threads start.
void Setup(std::string_view level, int fd = -1);

// The log file's size bound: once the file has reached max_bytes, it is
// renamed to "<path>.1" (an older "<path>.1" to "<path>.2", and so on up to
// "<path>.<keep>"; the oldest is dropped) and a new file is started. Every
// process appending to the file takes part: a process whose file was
// renamed by another moves on to the new one before its next line. A
// max_bytes of 0 turns rotation off (for a rotation of the package's own,
// such as logrotate with copytruncate).
struct Rotation {
  int64_t max_bytes = 0;
  int keep = 0;
};

inline constexpr int64_t kDefaultLogMaxBytes = int64_t(10) << 20;
inline constexpr int kDefaultLogKeep = 3;

// kDefaultLogMaxBytes and kDefaultLogKeep, or for max_bytes the number of
// bytes in $MIRN_ACP_LOG_MAX_BYTES when it holds one (0: no rotation).
Rotation RotationFromEnvironment();

// Setup for the log file at `path`: opened for appending (created with mode
// 0640), rotated as `rotation` says. Returns false, changing nothing, when
// the file cannot be opened. The descriptor stays open until the process
// ends. Call only before threads start.
bool SetupFile(std::string_view level, const std::string& path, Rotation rotation);

// The process-wide logger.
const Logger& L();

// RFC 3339 local time with up to nine fractional digits, trailing zeros
// dropped, "Z" for a zero offset.
std::string FormatTime(const timespec& ts);

// The same form for a given offset from UTC, in seconds.
std::string FormatTimeWithOffset(const timespec& ts, long offset_seconds);

}  // namespace mirn::logging
