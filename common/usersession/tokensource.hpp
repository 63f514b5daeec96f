// The process's OAuth 2.0 token source. It treats the session file as the
// shared store of the user's tokens: re-read before every use (cheaply, by
// file identity), refreshed at the token endpoint shortly before expiry, and
// written back when a refresh changed them. One refresh runs at a time,
// without the lock held; after a failed one the next waits (backoff).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "common/base/timestamp.hpp"
#include "common/usersession/config.hpp"

namespace mirn::usersession {

// A token as handed out; callers use only AccessToken.
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  base::Timestamp Expiry;  // the zero time: none
};

// Anything that hands out tokens.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A valid token, or an error; never both.
  virtual base::Result<Token> GetToken() = 0;
};

// The identity provider's OAuth 2.0 endpoints (only TokenURL is used here).
struct Endpoint {
  std::string AuthURL;
  std::string TokenURL;
};

// "session expired; re-authentication required"
extern const base::Error ErrSessionExpired;

// A refusal by the token endpoint: a status outside 200–299 or an "error"
// member. Carried by the error; find it with base::As<TokenRefusal>. The
// error's message holds the status, the code and the description (cut to
// kMaxDescription), never the body: an endpoint may echo the request.
struct TokenRefusal {
  int Status = 0;
  std::string Code;         // "error"
  std::string Description;  // "error_description"
  std::string URI;          // "error_uri"
  std::string Body;         // the raw answer body
};

// How much of an error description reaches an error text.
inline constexpr size_t kMaxDescription = 200;

// The wait before the next refresh after failed ones: the first, doubled
// after each further failure, up to the last.
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{60};

// A token counts as expired this long before its expiry.
inline constexpr std::chrono::seconds kExpiryMargin{10};

// The time limit of one exchange with the token endpoint.
inline constexpr std::chrono::seconds kTokenExchangeLimit{30};
// The largest answer of the token endpoint read; a larger one is an error.
inline constexpr size_t kMaxTokenAnswer = size_t(1) << 20;

// How long after a write the file's timestamps cannot be trusted to show a
// further write; within it the file is parsed again on every use.
inline constexpr std::chrono::seconds kFileTimestampSlack{1};

class FileTokenSource : public TokenSource, public std::enable_shared_from_this<FileTokenSource> {
 public:
  FileTokenSource(const base::Context& ctx, std::string path, std::shared_ptr<Config> cfg, Endpoint ep);

  // A valid token. When the current one is about to expire it is
  // refreshed, or the refresh already in flight is waited for; while the
  // last refresh failed and its backoff runs, that failure is returned at
  // once.
  base::Result<Token> GetToken() override;

  // A token without waiting for the identity provider, for callers that
  // must not stall (the agent's update stream): the current token when
  // valid; otherwise a refresh is started on a task of its own (unless one
  // runs or the backoff forbids) and meanwhile the current token is handed
  // out until it has really expired (not only within the margin), else the
  // last valid one while it has not. Fails when neither is left: with the
  // last refresh's error, if any. Needs the source to be held by a
  // shared_ptr (as NewFileTokenSource makes it).
  base::Result<Token> CurrentToken();

 private:
  // The tests reach persistIfChanged through it.
  friend class FileTokenSourceTestPeer;

  // Steps of GetToken, called with mu_ held: takes up what the session file
  // holds now, and saves a token that differs from it.
  void reload();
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

  // The token of cfg_ when it is valid (not expiring within 10 s).
  std::optional<Token> validToken() const;
  bool backingOff() const;
  // Runs one refresh (the exchanges without mu_, the save with it) and
  // records its outcome. Called and returns with `lock` held and
  // `refreshing_` set by the caller; clears it and wakes the waiters.
  base::Result<Token> refreshInFlight(std::unique_lock<std::mutex>& lock);
  base::Result<Token> refresh(const std::string& refresh_token);
  base::Result<Token> exchange(const std::string& refresh_token, bool basic_auth);
  void readFile();
  // One warn line per new problem of the session file; "" when it is fine.
  void complain(const std::string& problem);

  std::mutex mu_;                          // guards what follows; never held during an exchange
  std::condition_variable_any refreshed_;  // a refresh ended
  std::string path_;
  std::shared_ptr<Config> cfg_;
  std::string clientID_;
  Endpoint endpoint_;
  base::Context ctx_;
  FileSnapshot file_;
  bool refreshing_ = false;
  Backoff backoff_;
  int failuresSinceSuccess_ = 0;   // for the one line that tells of the recovery
  std::optional<Token> lastGood_;  // the last token handed out as valid
  std::string complaint_;          // the file's problem last warned about, with its identity
};

// The token source of this process; the client id comes from cfg->ClientID.
std::shared_ptr<FileTokenSource> NewFileTokenSource(const base::Context& ctx, std::string path,
                                                    std::shared_ptr<Config> cfg, Endpoint ep);

// True when `err` is or wraps a refusal whose code is "invalid_grant", or
// whose description + " " + body contains "RefreshToken" (case-sensitive).
bool isInvalidGrant(const base::Error& err);

}  // namespace mirn::usersession
