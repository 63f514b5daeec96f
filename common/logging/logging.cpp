#include "common/logging/logging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/base/path.hpp"
#include "common/base/text.hpp"
#include "common/base/timestamp.hpp"
#include "common/buildinfo/buildinfo.hpp"

namespace mirn::logging {

namespace {

struct Output {
  int fd = 2;
  Level threshold = Level::Info;
  // When writing to a file: its path and bound. The descriptor number never
  // changes; a rotation puts the new file under it (dup3).
  std::string path;
  Rotation rotation;
  std::mutex rotate_mu;  // one rotation at a time in this process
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

void WriteAll(int fd, const std::string& line) {
  // One write per line; a short write (rare, e.g. a full disk) is finished
  // with further writes rather than dropped.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= size_t(n);
  }
}

// Puts a new file at out.path under out.fd. On failure the old one stays.
void Reopen(Output& out) {
  int fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  ::dup3(fd, out.fd, O_CLOEXEC);
  ::close(fd);
}

// Whether the file under out.fd is full or gone (unlinked by a rotation).
bool NeedsTurn(const Output& out, struct stat& st) {
  if (::fstat(out.fd, &st) != 0) return false;
  return st.st_nlink == 0 || st.st_size >= out.rotation.max_bytes;
}

// Renames <path>.<keep-1> to <path>.<keep>, …, <path> to <path>.1 (or
// removes <path> when nothing is kept).
void ShiftFiles(const Output& out) {
  const std::string& path = out.path;
  if (out.rotation.keep <= 0) {
    ::unlink(path.c_str());
    return;
  }
  for (int i = out.rotation.keep - 1; i >= 1; --i) {
    ::rename((path + "." + std::to_string(i)).c_str(), (path + "." + std::to_string(i + 1)).c_str());
  }
  ::rename(path.c_str(), (path + ".1").c_str());
}

// Takes the lock of the log's directory that all processes appending to
// the log share, trying for a little while: another process holds it only
// for a few renames. False when it stayed taken (the next line tries again).
bool LockDir(int dirfd) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::flock(dirfd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

// Before a line: when the file has reached its bound, the first process to
// get here renames it away and starts a new one; a process whose file was
// renamed by another moves on to the new file.
void TurnIfFull(Output& out) {
  struct stat st {};
  if (!NeedsTurn(out, st)) return;
  std::lock_guard<std::mutex> guard(out.rotate_mu);
  if (!NeedsTurn(out, st)) return;  // another thread of this process did it
  const std::string dir = base::DirName(out.path);
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  if (LockDir(dirfd)) {
    // The file under the path now: ours and full, or one that another
    // process started and that is full as well, is turned; otherwise this
    // process only moves on to it.
    struct stat cur {};
    if (::stat(out.path.c_str(), &cur) == 0 && cur.st_size >= out.rotation.max_bytes) ShiftFiles(out);
    Reopen(out);
    ::flock(dirfd, LOCK_UN);
  }
  ::close(dirfd);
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
  Output& out = Out();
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
  if (out.rotation.max_bytes > 0) TurnIfFull(out);
  WriteAll(out.fd, line);
}

void Setup(std::string_view level, int fd) {
  Output& out = Out();
  out.fd = fd < 0 ? 2 : fd;
  out.path.clear();
  out.rotation = Rotation{};
  out.threshold = Level::Info;
  if (level == "debug") out.threshold = Level::Debug;
  if (level == "warn") out.threshold = Level::Warn;
  if (level == "error") out.threshold = Level::Error;
}

bool SetupFile(std::string_view level, const std::string& path, Rotation rotation) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  Setup(level, fd);
  Output& out = Out();
  out.path = path;
  out.rotation = rotation;
  return true;
}

Rotation RotationFromEnvironment() {
  Rotation r{kDefaultLogMaxBytes, kDefaultLogKeep};
  const char* v = std::getenv("MIRN_ACP_LOG_MAX_BYTES");
  if (v == nullptr || *v == '\0') return r;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v, &end, 10);
  if (errno == 0 && *end == '\0' && n >= 0) r.max_bytes = n;
  return r;
}

const Logger& L() {
  static const Logger root;
  return root;
}

std::string FormatTimeWithOffset(const timespec& ts, long offset_seconds) {
  return base::FormatRFC3339(base::Timestamp{int64_t(ts.tv_sec), int32_t(ts.tv_nsec), int32_t(offset_seconds)});
}

namespace {

// The local time zone's offset at `secs`, asked of the C library once per
// quarter of an hour per thread (time zones change their offset on such
// boundaries): localtime_r takes the library's time-zone lock, which the
// threads that log at once would otherwise queue on.
long LocalOffset(time_t secs) {
  constexpr time_t kSpan = 15 * 60;
  thread_local time_t span_start = -1;
  thread_local long offset = 0;
  if (secs < span_start || secs >= span_start + kSpan || span_start < 0) {
    tm local{};
    localtime_r(&secs, &local);
    offset = local.tm_gmtoff;
    span_start = secs - secs % kSpan;
  }
  return offset;
}

}  // namespace

std::string FormatTime(const timespec& ts) { return FormatTimeWithOffset(ts, LocalOffset(ts.tv_sec)); }

}  // namespace mirn::logging
