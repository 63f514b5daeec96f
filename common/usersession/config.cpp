#include "common/usersession/config.hpp"
#include "common/base/json.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "common/base/defer.hpp"
#include "common/base/fs.hpp"
#include "common/base/path.hpp"
#include "common/base/text.hpp"
#include "common/usersession/configdir.hpp"

namespace mirn::usersession {

using nlohmann::json;

const base::Error ErrNotConfigured = base::Error::Sentinel("not logged in \u2014 run: mirn login");

namespace {

base::Status ReadTime(const json& obj, const char* key, base::Timestamp& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Fail(std::string("member \"") + key + "\" is not a string");
  auto t = base::ParseRFC3339(it->get_ref<const std::string&>());
  if (!t) return base::Fail(t.error());
  out = *t;
  return {};
}

void AppendMember(std::string& out, const char* key, std::string_view value, bool first = false) {
  if (!first) out += ",\n";
  out += "  \"";
  out += key;
  out += "\": ";
  base::AppendJSONString(out, value);
}

}  // namespace

base::Result<std::string> ReadSessionFile(const std::string& path, struct stat* st_out) {
  return base::ReadRegularFile(path, kMaxSessionFileBytes, st_out);
}

bool TokenFitsHeader(std::string_view token) {
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

base::Result<std::string> Path(const std::string& override_dir) {
  auto dir = ResolveDir(override_dir);
  if (!dir) return base::Fail(dir.error());
  return base::JoinPath(*dir, "config.json");
}

base::Result<Config> Load(const std::string& override_dir) {
  auto path = Path(override_dir);
  if (!path) return base::Fail(path.error());
  return LoadFrom(*path);
}

base::Result<Config> ParseConfig(std::string_view text) {
  Config cfg;
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return base::Fail("parse config: " + base::JSONErrorText(e));
  }
  if (!doc.is_null()) {
    if (!doc.is_object()) return base::Fail("parse config: the file does not hold a JSON object");
    base::JSONReader r(doc);
    r.Text("brain_url", cfg.BrainURL);
    r.Text("nats_url", cfg.NATSURL);
    r.Text("issuer", cfg.Issuer);
    r.Text("client_id", cfg.ClientID);
    r.Text("access_token", cfg.AccessToken);
    r.Text("refresh_token", cfg.RefreshToken);
    // The expiry's own error text, without the member name the reader adds.
    if (!r.err()) {
      if (auto st = ReadTime(doc, "expiry", cfg.Expiry); !st) return base::Fail(base::Wrap(st.error(), "parse config"));
    }
    r.Text("user_id", cfg.UserID);
    r.Text("forgejo_url", cfg.ForgejoURL);
    r.Text("forgejo_token", cfg.ForgejoToken);
    if (r.err()) return base::Fail(base::Wrap(*r.err(), "parse config"));
  }
  if (cfg.AccessToken.empty()) return base::Fail(ErrNotConfigured);
  if (!TokenFitsHeader(cfg.AccessToken)) {
    return base::Fail("parse config: the access token holds control characters, which no header can carry");
  }
  if (cfg.BrainURL.empty()) cfg.BrainURL = kDefaultBrainURL;
  return cfg;
}

base::Result<Config> LoadFrom(const std::string& path) {
  auto text = ReadSessionFile(path);
  if (!text) {
    const base::FileError* e = base::As<base::FileError>(text.error());
    if (!e) return base::Fail(text.error());
    if (e->errnum == ENOENT) return base::Fail(ErrNotConfigured);
    return base::Fail(base::PathError(e->op.c_str(), path, e->errnum));
  }
  return ParseConfig(*text);
}

std::string EncodeConfig(const Config& cfg) {
  std::string out = "{\n";
  AppendMember(out, "brain_url", cfg.BrainURL, true);
  AppendMember(out, "nats_url", cfg.NATSURL);
  AppendMember(out, "issuer", cfg.Issuer);
  AppendMember(out, "client_id", cfg.ClientID);
  AppendMember(out, "access_token", cfg.AccessToken);
  AppendMember(out, "refresh_token", cfg.RefreshToken);
  AppendMember(out, "expiry", base::FormatRFC3339(cfg.Expiry));
  AppendMember(out, "user_id", cfg.UserID);
  if (!cfg.ForgejoURL.empty()) AppendMember(out, "forgejo_url", cfg.ForgejoURL);
  if (!cfg.ForgejoToken.empty()) AppendMember(out, "forgejo_token", cfg.ForgejoToken);
  out += "\n}";
  return out;
}

std::string SaveTarget(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::string link(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = readlink(target.c_str(), link.data(), link.size());
    if (n <= 0 || size_t(n) >= link.size()) return target;
    link.resize(size_t(n));
    target = link.starts_with("/") ? link : base::JoinPath(base::DirName(target), link);
  }
  return target;
}

namespace {

// Flushes a directory's entries (a rename in it) to the disk. File systems
// that cannot sync a directory (EINVAL) keep their own order of writes.
base::Status SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", dir, errno));
  int rc = fsync(fd);
  int e = errno;
  close(fd);
  if (rc != 0 && e != EINVAL) return base::Fail(base::PathError("fsync", dir, e));
  return {};
}

// Replaces the file at `path` (or a link's target) with `data` atomically:
// a temporary file in the same directory, mode 0600, then a rename.
base::Status WriteAtomically(const std::string& link_path, const std::string& data) {
  const std::string path = SaveTarget(link_path);
  const std::string dir = base::DirName(path);
  if (auto s = base::MkdirAll(dir, 0700); !s) return s;
  if (auto s = CheckPrivateDir(dir); !s) return s;

  // An exclusive create never opens someone else's file; retry on the rare clash.
  std::random_device rd;
  std::mt19937_64 rng((uint64_t(rd()) << 32) ^ rd());
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = base::JoinPath(dir, "config.json.tmp-" + std::to_string(rng() % 10000000000ULL));
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Fail(base::PathError("open", tmp, errno));
  }
  if (fd < 0) return base::Fail(base::PathError("open", tmp, EEXIST));

  // From here every way out removes the temporary name.
  base::Defer cleanup([&tmp] { unlink(tmp.c_str()); });

  if (fchmod(fd, 0600) != 0) {
    int e = errno;
    close(fd);
    return base::Fail(base::PathError("chmod", tmp, e));
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return base::Fail(base::PathError("write", tmp, e));
    }
    off += size_t(n);
  }
  // The data reaches the disk before the name points at it, and the new
  // name before the caller relies on it: otherwise a crash could leave an
  // empty file, or the old one holding a refresh token already spent.
  if (fsync(fd) != 0) {
    int e = errno;
    close(fd);
    return base::Fail(base::PathError("fsync", tmp, e));
  }
  if (close(fd) != 0) return base::Fail(base::PathError("close", tmp, errno));
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    return base::Fail(base::Error::WithCause("rename " + tmp + " " + path + ": " + base::ErrnoError(e).message(),
                                             base::ErrnoError(e)));
  }
  return SyncDir(dir);
}

}  // namespace

base::Status SaveTo(const std::string& path, const Config& cfg) { return WriteAtomically(path, EncodeConfig(cfg)); }

base::Status SaveTokens(const std::string& path, const Config& cfg) {
  nlohmann::ordered_json doc;
  if (auto text = ReadSessionFile(path)) {
    try {
      doc = nlohmann::ordered_json::parse(*text);
    } catch (const json::exception&) {
      doc = nullptr;
    }
  }
  if (!doc.is_object()) return SaveTo(path, cfg);
  doc["access_token"] = cfg.AccessToken;
  doc["refresh_token"] = cfg.RefreshToken;
  doc["expiry"] = base::FormatRFC3339(cfg.Expiry);
  return WriteAtomically(path, doc.dump(2, ' ', false, json::error_handler_t::replace));
}

int RemoveStaleTemporaries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  const time_t now = time(nullptr);
  int removed = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with("config.json.tmp-")) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime < kStaleTemporarySeconds) continue;
    if (unlinkat(dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

}  // namespace mirn::usersession
