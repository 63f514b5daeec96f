#include "cmd/mirn-acp/durable/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/base/fs.hpp"
#include "common/base/path.hpp"

namespace mirn::cmd {

namespace {

using SysClock = std::chrono::system_clock;

std::string Dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

int64_t UnixSeconds(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string BeginLine(const JournalTurn& t) {
  nlohmann::json j = {{"begin", t.turnID}, {"conversation_id", t.convID}};
  if (!t.activityChannelID.empty()) j["activity_channel_id"] = t.activityChannelID;
  if (t.promptSentAt != SysClock::time_point{}) j["sent_at"] = UnixSeconds(t.promptSentAt);
  return Dump(j) + "\n";
}

std::string EndLine(const std::string& turn_id, int64_t at) { return Dump({{"end", turn_id}, {"at", at}}) + "\n"; }

int64_t Integer(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

struct Contents {
  std::vector<JournalTurn> open;                       // began and did not end, in order of beginning
  std::vector<std::pair<std::string, int64_t>> ended;  // turn id, when it ended
};

// The turns of the journal's lines. Each line costs the same whatever the
// file holds: the open turns are found by id through an index.
Contents ReadContents(std::string_view content) {
  std::vector<std::optional<JournalTurn>> began;  // in order of beginning; ended or abandoned ones emptied
  std::unordered_map<std::string, size_t> where;  // turn id → its place in `began`, while open
  Contents c;
  auto close = [&](const std::string& id) {
    if (auto it = where.find(id); it != where.end()) {
      began[it->second].reset();
      where.erase(it);
    }
  };
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) break;  // a line cut short by a crash
    auto j = nlohmann::json::parse(content.substr(start, nl - start), nullptr, false);
    start = nl + 1;
    if (!j.is_object()) continue;
    if (auto b = j.find("begin"); b != j.end() && b->is_string()) {
      JournalTurn t{b->get<std::string>(), j.value("conversation_id", ""), j.value("activity_channel_id", ""),
                    SysClock::time_point(std::chrono::seconds(Integer(j, "sent_at")))};
      if (t.turnID.empty() || t.convID.empty() || where.contains(t.turnID)) continue;
      where.emplace(t.turnID, began.size());
      began.emplace_back(std::move(t));
    } else if (auto e = j.find("end"); e != j.end() && e->is_string()) {
      const std::string& id = e->get_ref<const std::string&>();
      close(id);
      c.ended.emplace_back(id, Integer(j, "at"));
    } else if (auto a = j.find("abandon"); a != j.end() && a->is_string()) {
      close(a->get_ref<const std::string&>());
    }
  }
  for (auto& t : began) {
    if (t) c.open.push_back(std::move(*t));
  }
  return c;
}

// Keeps the `max` unfinished turns whose prompts are the newest (in the
// order they began); what it drops goes to `expired`.
std::vector<JournalTurn> KeepNewest(std::vector<JournalTurn> open, size_t max, JournalExpiry& expired) {
  if (open.size() <= max) return open;
  std::vector<size_t> by_age(open.size());
  for (size_t i = 0; i < by_age.size(); ++i) by_age[i] = i;
  std::stable_sort(by_age.begin(), by_age.end(),
                   [&](size_t a, size_t b) { return open[a].promptSentAt < open[b].promptSentAt; });
  std::vector<bool> drop(open.size(), false);
  const size_t n = open.size() - max;
  for (size_t k = 0; k < n; ++k) {
    drop[by_age[k]] = true;
    expired.newestPrompt = std::max(expired.newestPrompt, open[by_age[k]].promptSentAt);
  }
  expired.turns = n;
  std::vector<JournalTurn> kept;
  kept.reserve(max);
  for (size_t i = 0; i < open.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(open[i]));
  }
  return kept;
}

base::Status WriteAllSync(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno));
    data.remove_prefix(size_t(n));
  }
  if (::fdatasync(fd) != 0) return base::Fail(base::ErrnoError(errno));
  return {};
}

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// What the journal at `path` holds ("" when there is none). It is opened
// without following a link and without blocking, so that a FIFO or a link
// in its place is refused at once.
base::Result<std::string> ReadJournal(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::string();
  if (fd < 0 && errno == ELOOP) {
    return base::Fail("is a symbolic link; the journal must be a file of its own: remove the link");
  }
  if (fd < 0) return base::Fail(base::ErrnoError(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(std::string("is ") + KindOf(st.st_mode) + ", not a regular file: remove it");
  }
  auto content = base::ReadAll(fd, size_t(st.st_size));
  ::close(fd);
  return content;
}

// A writer stopped between making its temporary file and renaming it
// leaves the file behind: "<name>.tmp.XXXXXX" (or "<name>.tmp" of earlier
// versions). Removing a name never touches what a link there points to.
void RemoveStaleTemporaries(const std::string& path) {
  const std::string dir = base::DirName(path);
  const std::string prefix = path.substr(dir.size() + (dir.ends_with('/') ? 0 : 1)) + ".tmp";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    const bool stale = name == prefix || (name.size() == prefix.size() + 7 && name.starts_with(prefix + ".") &&
                                          std::all_of(name.begin() + long(prefix.size()) + 1, name.end(), [](char c) {
                                            return std::isalnum(static_cast<unsigned char>(c)) != 0;
                                          }));
    if (stale) (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Writes `content` to a new file of an exclusive name beside `path`, syncs
// it and renames it over `path`; returns the file, open for appending.
base::Result<int> Replace(const std::string& path, std::string_view content) {
  std::string tmp = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
  if (fd < 0) return base::Fail(base::ErrnoError(errno));
  auto st = WriteAllSync(fd, content);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = base::Fail(base::ErrnoError(errno));
  if (st && ::fcntl(fd, F_SETFL, O_APPEND) != 0) st = base::Fail(base::ErrnoError(errno));
  if (!st) {
    (void)::unlink(tmp.c_str());
    ::close(fd);
    return base::Fail(st.error());
  }
  // The rename itself reaches the disk with the directory.
  if (int dfd = ::open(base::DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return fd;
}

}  // namespace

std::string JournalPath(const std::string& config_dir, const std::string& profile) {
  return base::JoinPath(base::JoinPath(config_dir, "var"), "mirn-acp-" + profile + ".turns");
}

TurnJournal::~TurnJournal() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<TurnJournal>> TurnJournal::Open(const std::string& path, std::chrono::seconds keep_ended,
                                                             size_t max_unfinished) {
  auto fail = [&](const base::Error& e) { return base::Fail(base::Wrap(e, "turn journal " + path)); };
  if (auto st = base::MkdirAll(base::DirName(path), 0700); !st) return fail(st.error());
  auto content = ReadJournal(path);
  if (!content) return fail(content.error());
  RemoveStaleTemporaries(path);
  Contents c = ReadContents(*content);
  content->clear();

  JournalExpiry expired;
  std::vector<JournalTurn> open = KeepNewest(std::move(c.open), max_unfinished, expired);
  // Rewritten with the kept open and the recently ended turns only.
  std::string kept;
  std::vector<std::string> ended;
  for (const auto& t : open) kept += BeginLine(t);
  const int64_t since = UnixSeconds(SysClock::now()) - keep_ended.count();
  for (const auto& [id, at] : c.ended) {
    if (at < since) continue;
    kept += EndLine(id, at);
    ended.push_back(id);
  }
  auto fd = Replace(path, kept);
  if (!fd) return fail(fd.error());
  std::unique_ptr<TurnJournal> j(new TurnJournal(path, *fd));
  j->unfinished_ = std::move(open);
  j->expired_ = expired;
  j->ended_ = std::move(ended);
  return j;
}

base::Status TurnJournal::append(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto st = WriteAllSync(fd_, line); !st) return base::Fail(base::Wrap(st.error(), "turn journal " + path_));
  return {};
}

base::Status TurnJournal::Begin(const JournalTurn& turn) { return append(BeginLine(turn)); }

base::Status TurnJournal::End(const std::string& turn_id) {
  return append(EndLine(turn_id, UnixSeconds(SysClock::now())));
}

base::Status TurnJournal::Abandon(const std::string& turn_id) { return append(Dump({{"abandon", turn_id}}) + "\n"); }

}  // namespace mirn::cmd
