#include "cmd/mirn-acp/durable/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/base/fs.hpp"
#include "common/base/path.hpp"

namespace mirn::cmd {

namespace {

std::string BeginLine(const JournalTurn& t) {
  nlohmann::json j = {{"begin", t.turnID}, {"conversation_id", t.convID}};
  if (!t.activityChannelID.empty()) j["activity_channel_id"] = t.activityChannelID;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string EndLine(const std::string& turn_id, int64_t at) {
  return nlohmann::json({{"end", turn_id}, {"at", at}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

struct Contents {
  std::vector<JournalTurn> open;                       // began and did not end, in order of beginning
  std::vector<std::pair<std::string, int64_t>> ended;  // turn id, when it ended
};

Contents ReadContents(std::string_view content) {
  Contents c;
  auto& open = c.open;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) break;  // a line cut short by a crash
    auto j = nlohmann::json::parse(content.substr(start, nl - start), nullptr, false);
    start = nl + 1;
    if (!j.is_object()) continue;
    if (auto b = j.find("begin"); b != j.end() && b->is_string()) {
      JournalTurn t{b->get<std::string>(), j.value("conversation_id", ""), j.value("activity_channel_id", "")};
      bool known = false;
      for (const auto& o : open) known = known || o.turnID == t.turnID;
      if (!known && !t.turnID.empty() && !t.convID.empty()) open.push_back(std::move(t));
    } else if (auto e = j.find("end"); e != j.end() && e->is_string()) {
      const std::string& id = e->get_ref<const std::string&>();
      std::erase_if(open, [&](const JournalTurn& o) { return o.turnID == id; });
      auto at = j.find("at");
      c.ended.emplace_back(id, at != j.end() && at->is_number_integer() ? at->get<int64_t>() : 0);
    } else if (auto a = j.find("abandon"); a != j.end() && a->is_string()) {
      std::erase_if(open, [&](const JournalTurn& o) { return o.turnID == a->get_ref<const std::string&>(); });
    }
  }
  return c;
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

}  // namespace

std::string JournalPath(const std::string& config_dir, const std::string& profile) {
  return base::JoinPath(base::JoinPath(config_dir, "var"), "mirn-acp-" + profile + ".turns");
}

TurnJournal::TurnJournal(std::string path, int fd, std::vector<JournalTurn> unfinished, std::vector<std::string> ended)
    : path_(std::move(path)), fd_(fd), unfinished_(std::move(unfinished)), ended_(std::move(ended)) {}

TurnJournal::~TurnJournal() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<TurnJournal>> TurnJournal::Open(const std::string& path, std::chrono::seconds keep_ended) {
  auto fail = [&](const base::Error& e) { return base::Fail(base::Wrap(e, "turn journal " + path)); };
  if (auto st = base::MkdirAll(base::DirName(path), 0700); !st) return fail(st.error());
  std::string content;
  if (auto read = base::ReadFile(path)) {
    content = std::move(*read);
  } else if (const auto* fe = base::As<base::FileError>(read.error()); !fe || fe->errnum != ENOENT) {
    return fail(read.error());
  }
  Contents c = ReadContents(content);
  std::vector<std::string> ended;

  // Rewritten with the open and the recently ended turns only, through a
  // synced temporary file.
  std::string kept;
  for (const auto& t : c.open) kept += BeginLine(t);
  const int64_t since = NowSeconds() - keep_ended.count();
  for (const auto& [id, at] : c.ended) {
    if (at < since) continue;
    kept += EndLine(id, at);
    ended.push_back(id);
  }
  const std::string tmp = path + ".tmp";
  int tfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (tfd < 0) return fail(base::ErrnoError(errno));
  auto st = WriteAllSync(tfd, kept);
  ::close(tfd);
  if (!st) return fail(st.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(base::ErrnoError(errno));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fail(base::ErrnoError(errno));
  // The rename itself reaches the disk with the directory.
  if (int dfd = ::open(base::DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return std::unique_ptr<TurnJournal>(new TurnJournal(path, fd, std::move(c.open), std::move(ended)));
}

base::Status TurnJournal::append(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto st = WriteAllSync(fd_, line); !st) return base::Fail(base::Wrap(st.error(), "turn journal " + path_));
  return {};
}

base::Status TurnJournal::Begin(const JournalTurn& turn) { return append(BeginLine(turn)); }

base::Status TurnJournal::End(const std::string& turn_id) { return append(EndLine(turn_id, NowSeconds())); }

}  // namespace mirn::cmd

namespace mirn::cmd {

base::Status TurnJournal::Abandon(const std::string& turn_id) {
  return append(nlohmann::json({{"abandon", turn_id}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                "\n");
}

}  // namespace mirn::cmd
