#include "common/logging/logging.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/base/text.hpp"
#include "common/buildinfo/buildinfo.hpp"

namespace mirn::logging {

namespace {

struct Output {
  int fd = 2;
  Level threshold = Level::Info;
};

Output& Out() {
  static Output out;
  return out;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

void AppendField(std::string& out, std::string_view key, std::string_view json) {
  out.push_back(',');
  base::AppendJSONString(out, key);
  out.push_back(':');
  out.append(json);
}

}  // namespace

Field Str(std::string_view key, std::string_view value) {
  Field f{std::string(key), {}};
  base::AppendJSONString(f.json, value);
  return f;
}

Field Int(std::string_view key, int64_t value) { return Field{std::string(key), std::to_string(value)}; }

Field Err(const base::Error& err) { return Str("error", err.message()); }

Logger Logger::With(std::string_view key, std::string_view value) const {
  Logger copy = *this;
  Field f = Str(key, value);
  AppendField(copy.fields_, f.key, f.json);
  return copy;
}

void Logger::Debug(std::string_view msg, std::initializer_list<Field> fields) const { Log(Level::Debug, msg, fields); }
void Logger::Info(std::string_view msg, std::initializer_list<Field> fields) const { Log(Level::Info, msg, fields); }
void Logger::Warn(std::string_view msg, std::initializer_list<Field> fields) const { Log(Level::Warn, msg, fields); }
void Logger::Error(std::string_view msg, std::initializer_list<Field> fields) const { Log(Level::Error, msg, fields); }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  const Output& out = Out();
  if (level < out.threshold) return;
  std::string line;
  line.reserve(160 + fields_.size() + msg.size());
  line += "{\"level\":\"";
  line += LevelName(level);
  line += "\",\"build\":";
  base::AppendJSONString(line, buildinfo::Version);
  line += fields_;
  for (const Field& f : fields) AppendField(line, f.key, f.json);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  line += ",\"time\":";
  base::AppendJSONString(line, FormatTime(ts));
  line += ",\"message\":";
  base::AppendJSONString(line, msg);
  line += "}\n";
  // One write per line; a short write (rare, e.g. a full disk) is finished
  // with further writes rather than dropped.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(out.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= size_t(n);
  }
}

void Setup(std::string_view level, int fd) {
  Output& out = Out();
  out.fd = fd < 0 ? 2 : fd;
  out.threshold = Level::Info;
  if (level == "debug") out.threshold = Level::Debug;
  if (level == "warn") out.threshold = Level::Warn;
  if (level == "error") out.threshold = Level::Error;
}

const Logger& L() {
  static const Logger root;
  return root;
}

std::string FormatTimeWithOffset(const timespec& ts, long offset_seconds) {
  time_t shifted = ts.tv_sec + offset_seconds;
  tm t{};
  gmtime_r(&shifted, &t);
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                   t.tm_hour, t.tm_min, t.tm_sec);
  std::string s(buf, size_t(n));
  if (ts.tv_nsec != 0) {
    char frac[16];
    snprintf(frac, sizeof frac, "%09ld", long(ts.tv_nsec));
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += '.';
    s += f;
  }
  if (offset_seconds == 0) {
    s += 'Z';
  } else {
    long off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset_seconds < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
    s += buf;
  }
  return s;
}

std::string FormatTime(const timespec& ts) {
  tm local{};
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  return FormatTimeWithOffset(ts, local.tm_gmtoff);
}

}  // namespace mirn::logging
