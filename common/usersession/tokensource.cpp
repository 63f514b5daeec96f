#include "common/usersession/tokensource.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/fs.hpp"
#include "common/base/system.hpp"
#include "common/base/text.hpp"
#include "common/logging/logging.hpp"
#include "common/usersession/sessionlock.hpp"

namespace mirn::usersession {

const base::Error ErrSessionExpired = base::Error::Sentinel("session expired; re-authentication required");

namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

int64_t Nanos(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// "2s"; "250ms" for a wait of no whole seconds (a test's shortened backoff).
std::string WaitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

FileTokenSource::FileTokenSource(const base::Context& ctx, std::string path, std::shared_ptr<Config> cfg, Endpoint ep,
                                 TokenSourceOptions opts)
    : path_(std::move(path)),
      cfg_(std::move(cfg)),
      endpoint_(std::move(ep)),
      opts_(opts),
      ctx_(base::Context::WithCancel(ctx)) {
  clientID_ = cfg_->ClientID;
}

FileTokenSource::~FileTokenSource() { Close(); }

std::shared_ptr<FileTokenSource> NewFileTokenSource(const base::Context& ctx, std::string path,
                                                    std::shared_ptr<Config> cfg, Endpoint ep, TokenSourceOptions opts) {
  return std::make_shared<FileTokenSource>(ctx, std::move(path), std::move(cfg), std::move(ep), opts);
}

void FileTokenSource::Close() {
  std::thread done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    done = std::move(refresher_);
  }
  ctx_.Cancel();
  if (done.joinable()) done.join();
}

base::Result<Token> FileTokenSource::GetToken() {
  std::unique_lock<std::mutex> lock(mu_);
  reload();
  // Two rounds at most: the refresh in flight (which may have started from
  // tokens the file has since replaced), then one of our own.
  for (int round = 0; round < 3; ++round) {
    if (auto tok = validToken()) return *tok;
    if (round == 2 || !startRefresh()) break;
    const std::optional<Token> working = workingToken();
    const auto now = std::chrono::steady_clock::now();
    // A refresh held back by kMinRefreshInterval is not waited for.
    if (working && refreshNotBefore_ > now) break;
    const auto patience = now + kRefreshPatience;
    const uint64_t before = refreshesDone_;
    auto ended = [this] { return !refreshing_; };
    if (working) {
      // A token that still works is not held back by a slow refresh.
      if (!refreshed_.wait_until(lock, ctx_.Token(), patience, ended)) break;
    } else if (!base::Wait(ctx_, refreshed_, lock, ended)) {
      return base::Fail(ctx_.Err().value_or(base::ErrCanceled));
    }
    // The refresh waited for hands out what it got (and saved), even when
    // the file has changed again since; the next call reads the file anew.
    if (refreshesDone_ > before && lastRefreshed_ && Working(*lastRefreshed_)) return *lastRefreshed_;
    reload();
  }
  if (auto tok = workingToken()) return *tok;
  return base::Fail(noTokenError());
}

base::Result<Token> FileTokenSource::CurrentToken(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  reload();
  if (auto tok = validToken()) return *tok;
  startRefresh();
  if (auto tok = workingToken()) return *tok;
  if (wait.count() > 0 && refreshing_) {
    const uint64_t before = refreshesDone_;
    refreshed_.wait_for(lock, ctx_.Token(), wait, [this] { return !refreshing_; });
    if (refreshesDone_ > before && lastRefreshed_ && Working(*lastRefreshed_)) return *lastRefreshed_;
    reload();
    if (auto tok = workingToken()) return *tok;
  }
  return base::Fail(noTokenError());
}

base::Error FileTokenSource::noTokenError() const {
  if (backoff_.error) return *backoff_.error;
  if (refreshing_) return base::Error("oauth2: the access token has expired and its refresh is under way");
  if (lastError_) return *lastError_;
  if (closed_) return base::Error("oauth2: the access token has expired and the token source is closed");
  return base::Error("oauth2: the session file holds no valid access token");
}

namespace {

int64_t NowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Nanos(ts);
}

}  // namespace

std::optional<Token> FileTokenSource::validToken() const {
  if (cfg_->AccessToken.empty()) return std::nullopt;
  Token cur{cfg_->AccessToken, "Bearer", cfg_->RefreshToken, cfg_->Expiry};
  if (cur.Expiry.IsZero()) return cur;
  if (NowNanos() <= cur.Expiry.UnixNanos() - std::chrono::nanoseconds(kExpiryMargin).count()) return cur;
  return std::nullopt;
}

bool FileTokenSource::Working(const Token& t) {
  return !t.AccessToken.empty() && (t.Expiry.IsZero() || NowNanos() < t.Expiry.UnixNanos());
}

std::optional<Token> FileTokenSource::workingToken() const {
  Token cur{cfg_->AccessToken, "Bearer", cfg_->RefreshToken, cfg_->Expiry};
  if (Working(cur)) return cur;
  return std::nullopt;
}

bool FileTokenSource::backingOff() const {
  return backoff_.failures > 0 && std::chrono::steady_clock::now() < backoff_.next;
}

bool FileTokenSource::startRefresh() {
  if (refreshing_) return true;
  if (closed_ || backingOff()) return false;
  // The last refresh thread has recorded its outcome; only its return is left.
  if (refresher_.joinable()) refresher_.join();
  const auto not_before = lastSuccess_ + kMinRefreshInterval;
  refreshNotBefore_ = not_before;
  try {
    refresher_ = std::thread([this, not_before] {
      base::NameThisThread("token-refresh");
      runRefresh(not_before);
    });
  } catch (const std::system_error& e) {
    logging::L().Warn("token refresh failed", {logging::Str("error", std::string("start thread: ") + e.what())});
    return false;
  }
  refreshing_ = true;
  return true;
}

void FileTokenSource::runRefresh(std::chrono::steady_clock::time_point not_before) {
  base::Result<Token> tok = base::Fail("not run");
  const auto now = std::chrono::steady_clock::now();
  if (now < not_before && !base::Sleep(ctx_, not_before - now)) {
    tok = base::Fail(ctx_.Err().value_or(base::ErrCanceled));
  } else {
    tok = refreshUnderLock();
  }
  std::lock_guard<std::mutex> lock(mu_);
  recordOutcome(tok);
  if (tok) {
    lastRefreshed_ = *tok;
  } else {
    lastRefreshed_.reset();
  }
  ++refreshesDone_;
  refreshing_ = false;
  refreshed_.notify_all();
}

// Under the lock that all processes of the user share: re-read the file
// (another process may have refreshed while this one waited), exchange the
// refresh token it holds, and save the outcome, unless the file meanwhile
// got valid tokens of another writer: then those win and the exchange's are
// dropped.
base::Result<Token> FileTokenSource::refreshUnderLock() {
  auto file_lock = SessionLock::Acquire(ctx_, path_, kSessionLockWait);
  if (!file_lock) return base::Fail(file_lock.error());
  std::unique_lock<std::mutex> lock(mu_);
  base::Result<Token> tok = base::Fail("oauth2: token expired and refresh token is not set");
  std::string refused;  // a refresh token the endpoint refused as an invalid grant
  for (int exchanges = 0; exchanges < 2; ++exchanges) {
    reload();
    if (auto now_valid = validToken()) return *now_valid;
    const std::string refresh_token = cfg_->RefreshToken;
    // Sending a refused refresh token again gains nothing.
    if (!refused.empty() && refresh_token == refused) break;
    lock.unlock();
    tok = ExchangeRefreshToken(ctx_, endpoint_, clientID_, refresh_token);
    lock.lock();
    reload();
    if (cfg_->RefreshToken != refresh_token) {
      // Another writer replaced the tokens meanwhile (a sign-in, say). Its
      // tokens win when they are valid, and ours are dropped unsaved; when
      // they need a refresh as well, a refresh that worked is saved over
      // them (the later write wins), a failed one is tried with theirs.
      if (auto theirs = validToken()) return *theirs;
      if (!tok) continue;
    }
    if (tok) {
      if (auto saved = persistIfChanged(*tok); !saved) return base::Fail(saved.error());
      return tok;
    }
    if (!isInvalidGrant(tok.error())) break;
    refused = refresh_token;
  }
  if (auto now_valid = validToken()) return *now_valid;
  return tok;
}

void FileTokenSource::recordOutcome(const base::Result<Token>& tok) {
  const logging::Logger& log = logging::L();
  if (tok) {
    if (failuresSinceSuccess_ > 0) {
      log.Info("token refresh succeeded", {logging::Int("failed_attempts", failuresSinceSuccess_)});
    }
    failuresSinceSuccess_ = 0;
    backoff_ = Backoff{};
    lastError_.reset();
    lastSuccess_ = std::chrono::steady_clock::now();
    return;
  }
  // A refresh cut short by Close is no failure of the identity provider.
  if (ctx_.Done()) return;
  base::Error err = isInvalidGrant(tok.error()) ? ErrSessionExpired : tok.error();
  std::chrono::milliseconds wait = opts_.FirstBackoff * (1 << std::min(backoff_.failures, 6));
  if (wait > kMaxBackoff) wait = kMaxBackoff;
  backoff_.failures++;
  failuresSinceSuccess_++;
  backoff_.next = std::chrono::steady_clock::now() + wait;
  backoff_.error = err;
  lastError_ = err;
  log.Warn("token refresh failed", {logging::Err(err), logging::Str("next_attempt_in", WaitText(wait))});
}

// Takes the file's token members into cfg. The file is parsed again only
// when its identity (device, inode, size, mtime, ctime) changed since the
// last read, or when that read was too close to a write to trust the
// timestamps; otherwise the values of the last read are used.
void FileTokenSource::reload() {
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) {
    file_.present = false;
    return;
  }
  const bool unchanged = file_.present && !file_.racy && st.st_dev == file_.dev && st.st_ino == file_.ino &&
                         st.st_size == file_.size && SameTime(st.st_mtim, file_.mtime) &&
                         SameTime(st.st_ctim, file_.ctime);
  if (!unchanged) readFile();
  if (!file_.present || !file_.loaded) return;
  // New tokens from another writer replace ours at once (ours are never
  // used again), end a backoff and allow a refresh at once: they may well work.
  if (cfg_->AccessToken != file_.access_token || cfg_->RefreshToken != file_.refresh_token) {
    backoff_ = Backoff{};
    lastSuccess_ = {};
  }
  if (cfg_->AccessToken != file_.access_token) cfg_->AccessToken = file_.access_token;
  if (cfg_->RefreshToken != file_.refresh_token) cfg_->RefreshToken = file_.refresh_token;
  cfg_->Expiry = file_.expiry;
}

void FileTokenSource::readFile() {
  FileSnapshot last = std::move(file_);
  file_ = FileSnapshot{};
  timespec started{};
  clock_gettime(CLOCK_REALTIME, &started);
  struct stat st {};
  auto read = ReadSessionFile(path_, &st);
  const base::FileError* failed_call = read ? nullptr : base::As<base::FileError>(read.error());
  if (failed_call && failed_call->op != "read") {
    // Not opened or not stat'ed. A missing file is no fault: the next refresh writes it again.
    complain(failed_call->errnum == ENOENT ? "" : "unreadable: " + read.error().message());
    return;
  }
  file_.present = true;
  file_.dev = st.st_dev;
  file_.ino = st.st_ino;
  file_.size = st.st_size;
  file_.mtime = st.st_mtim;
  file_.ctime = st.st_ctim;
  // A write in the same clock tick as the one we saw could leave every
  // field of the identity as it is; such a file is re-read until it ages.
  const int64_t newest = std::max(Nanos(st.st_mtim), Nanos(st.st_ctim));
  file_.racy =
      failed_call != nullptr || newest >= Nanos(started) - std::chrono::nanoseconds(kFileTimestampSlack).count();
  if (!read) {
    // Unreadable, or refused (not a regular file, too large).
    complain(failed_call ? "unreadable: " + read.error().message() : read.error().message());
    return;
  }
  std::string text = std::move(*read);
  // Tokens that others can read are not taken up; the next save (mode
  // 0600) mends the file.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    complain("readable by others, should be 0600");
    return;
  }
  // A young file is re-read on every call; the same bytes need no parse.
  if (last.loaded && text == last.text) {
    file_.loaded = true;
    file_.text = std::move(last.text);
    file_.access_token = std::move(last.access_token);
    file_.refresh_token = std::move(last.refresh_token);
    file_.expiry = last.expiry;
    complain("");
    return;
  }
  auto parsed = ParseConfig(text);
  if (!parsed) {
    complain(base::Is(parsed.error(), ErrNotConfigured) ? "no access token in it" : parsed.error().message());
    return;
  }
  complain("");
  file_.loaded = true;
  file_.text = std::move(text);
  file_.access_token = std::move(parsed->AccessToken);
  file_.refresh_token = std::move(parsed->RefreshToken);
  file_.expiry = parsed->Expiry;
}

void FileTokenSource::complain(const std::string& problem) {
  if (problem.empty()) {
    complaint_.clear();
    return;
  }
  // The same problem of the same file is told once.
  std::string key = problem + "|" + std::to_string(file_.ino) + "|" + std::to_string(file_.size) + "|" +
                    std::to_string(Nanos(file_.mtime)) + "|" + std::to_string(Nanos(file_.ctime));
  if (key == complaint_) return;
  complaint_ = std::move(key);
  logging::L().Warn("session file unusable; keeping the last good tokens",
                    {logging::Str("path", path_), logging::Str("problem", problem)});
}

base::Status FileTokenSource::persistIfChanged(const Token& tok) {
  if (tok.AccessToken == cfg_->AccessToken && tok.RefreshToken == cfg_->RefreshToken &&
      tok.Expiry.SameInstant(cfg_->Expiry)) {
    return {};
  }
  cfg_->AccessToken = tok.AccessToken;
  cfg_->Expiry = tok.Expiry;
  if (!tok.RefreshToken.empty()) cfg_->RefreshToken = tok.RefreshToken;
  return SaveTokens(path_, *cfg_);
}

}  // namespace mirn::usersession
