// The process's OAuth 2.0 token source. It treats the session file as the
// shared store of the user's tokens: re-read before every use (cheaply, by
// file identity), refreshed at the token endpoint shortly before expiry, and
// written back when a refresh changed them. Refreshes run one at a time on a
// thread the source owns, under a lock that all processes of the user share
// (SessionLock), and never with mu_ held; after a failed one the next waits
// (backoff), and two never start within kMinRefreshInterval.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "common/base/timestamp.hpp"
#include "common/usersession/config.hpp"
#include "common/usersession/token_exchange.hpp"

namespace mirn::usersession {

// Anything that hands out tokens.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A valid token, or an error; never both.
  virtual base::Result<Token> GetToken() = 0;
};

// "session expired; re-authentication required"
extern const base::Error ErrSessionExpired;

// The wait before the next refresh after failed ones: the first, doubled
// after each further failure, up to the last.
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{60};

// What a caller may set of a token source; the defaults are the program's.
struct TokenSourceOptions {
  // The wait after the first failed refresh (kFirstBackoff); tests shorten it.
  std::chrono::milliseconds FirstBackoff = kFirstBackoff;
};

// A token counts as expired this long before its expiry: it is refreshed
// then, and handed out meanwhile only while it has not really expired.
inline constexpr std::chrono::seconds kExpiryMargin{10};

// How long a caller that holds a token that still works waits for a refresh
// before it goes on with that token: a slow or hanging identity provider
// holds back no publish that the current token allows.
inline constexpr std::chrono::milliseconds kRefreshPatience{1000};

// The least time from a successful refresh to the start of the next,
// whatever the tokens' lifetime: an identity provider that hands out tokens
// of 10 s or less is not asked once per use. (Failed refreshes are spaced
// by the backoff.)
inline constexpr std::chrono::seconds kMinRefreshInterval{5};

// How long a refresh waits for another process's refresh of the same
// session file (SessionLock) before it gives up.
inline constexpr std::chrono::seconds kSessionLockWait{60};

// How long after a write the file's timestamps cannot be trusted to show a
// further write; within it the file is parsed again on every use.
inline constexpr std::chrono::seconds kFileTimestampSlack{1};

class FileTokenSource : public TokenSource {
 public:
  FileTokenSource(const base::Context& ctx, std::string path, std::shared_ptr<Config> cfg, Endpoint ep,
                  TokenSourceOptions opts = {});
  // Close().
  ~FileTokenSource() override;
  FileTokenSource(const FileTokenSource&) = delete;
  FileTokenSource& operator=(const FileTokenSource&) = delete;

  // A valid token: one that the session file holds now (or a refresh
  // gave) and that is not within kExpiryMargin of its expiry. Otherwise a
  // refresh is started (or the one in flight joined) and waited for; while
  // the current token still works, at most kRefreshPatience, and when the
  // refresh fails or is backing off, that token is handed out until it
  // really expires. Fails only when no working token is left: with the
  // refresh's error (ErrSessionExpired for a refused refresh token).
  base::Result<Token> GetToken() override;

  // A token without waiting for the identity provider, for callers that
  // must not stall (the agent's update stream): the current token while it
  // has not really expired (a refresh is started in the background when it
  // is within the margin). A token that the session file no longer holds
  // is never handed out. With no working token, waits up to `wait` for the
  // refresh in flight, then fails: with the last refresh's error, if any.
  base::Result<Token> CurrentToken(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  // Cancels a refresh in flight and waits for its thread. Afterwards no
  // refresh starts; tokens that still work are still handed out.
  void Close();

 private:
  // The tests reach persistIfChanged through it.
  friend class FileTokenSourceTestPeer;

  // Takes up what the session file holds now (called with mu_ held).
  void reload();
  // Saves a token that differs from cfg_ (mu_ held).
  base::Status persistIfChanged(const Token& tok);

  // What the session file held when it was last read, and its identity then.
  struct FileSnapshot {
    bool present = false;  // the file was opened and stat'ed
    bool racy = true;      // timestamps too recent to rely on
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool loaded = false;  // it parsed as a logged-in session
    std::string text;     // the bytes read, to skip parsing the same again
    std::string access_token;
    std::string refresh_token;
    base::Timestamp expiry;
  };

  // The refresh that failed last, and when the next may start.
  struct Backoff {
    int failures = 0;
    std::chrono::steady_clock::time_point next;
    std::optional<base::Error> error;  // what callers get until `next`
  };

  // The token of cfg_, when it is valid (not expiring within the margin).
  std::optional<Token> validToken() const;
  // The token of cfg_, when it has not really expired.
  std::optional<Token> workingToken() const;
  static bool Working(const Token& t);
  // What a caller left without a working token gets.
  base::Error noTokenError() const;
  bool backingOff() const;
  // Starts the refresh thread unless one runs, the backoff forbids, or the
  // source is closed; it starts its exchange no sooner than
  // kMinRefreshInterval after the last successful one. Returns refreshing_.
  bool startRefresh();
  // The refresh thread: the exchange under the session lock, then the
  // outcome recorded for the callers.
  void runRefresh(std::chrono::steady_clock::time_point not_before);
  base::Result<Token> refreshUnderLock();
  void recordOutcome(const base::Result<Token>& tok);
  void readFile();
  // One warn line per new problem of the session file; "" when it is fine.
  void complain(const std::string& problem);

  std::mutex mu_;                          // guards what follows; never held during an exchange
  std::condition_variable_any refreshed_;  // a refresh ended
  std::string path_;
  std::shared_ptr<Config> cfg_;
  std::string clientID_;
  Endpoint endpoint_;
  TokenSourceOptions opts_;
  base::Context ctx_;  // a child of the given context, cancelled by Close
  FileSnapshot file_;
  bool refreshing_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point lastSuccess_{};       // of a refresh; none before the first
  std::chrono::steady_clock::time_point refreshNotBefore_{};  // when the running refresh may start its exchange
  std::thread refresher_;  // the refresh thread, joined before the next starts and by Close
  Backoff backoff_;
  std::optional<base::Error> lastError_;  // of the last refresh, when it failed (kept past a backoff)
  std::optional<Token> lastRefreshed_;    // what the last refresh got, when it succeeded
  uint64_t refreshesDone_ = 0;
  int failuresSinceSuccess_ = 0;  // for the one line that tells of the recovery
  std::string complaint_;         // the file's problem last warned about, with its identity
};

// The token source of this process; the client id comes from cfg->ClientID.
std::shared_ptr<FileTokenSource> NewFileTokenSource(const base::Context& ctx, std::string path,
                                                    std::shared_ptr<Config> cfg, Endpoint ep,
                                                    TokenSourceOptions opts = {});

}  // namespace mirn::usersession
