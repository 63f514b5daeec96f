// The process's OAuth 2.0 token source. It treats the session file as the
// shared store of the user's tokens: re-read before every use (cheaply, by
// file identity), refreshed at the token endpoint shortly before expiry, and
// written back when a refresh changed them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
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
// member. Carried by the error; find it with base::As<TokenRefusal>.
struct TokenRefusal {
  int Status = 0;
  std::string Code;         // "error"
  std::string Description;  // "error_description"
  std::string URI;          // "error_uri"
  std::string Body;         // the raw answer body
};

// The time limit of one exchange with the token endpoint.
inline constexpr std::chrono::seconds kTokenExchangeLimit{30};

// How long after a write the file's timestamps cannot be trusted to show a
// further write; within it the file is parsed again on every use.
inline constexpr std::chrono::seconds kFileTimestampSlack{1};

class FileTokenSource : public TokenSource {
 public:
  FileTokenSource(const base::Context& ctx, std::string path, std::shared_ptr<Config> cfg, Endpoint ep);

  base::Result<Token> GetToken() override;

  // The steps of GetToken, public so that tests can drive them one by one;
  // outside tests only GetToken (which holds mu around them) calls them.
  void reload();
  base::Result<Token> tokenLocked();
  base::Status persistIfChanged(const Token& tok);

 private:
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

  base::Result<Token> refresh(const std::string& refresh_token);
  base::Result<Token> exchange(const std::string& refresh_token, bool basic_auth);
  void readFile();

  std::mutex mu;  // held for the whole of every GetToken call
  std::string path;
  std::shared_ptr<Config> cfg;
  std::string clientID;
  Endpoint endpoint;
  base::Context ctx;
  FileSnapshot file;  // guarded by mu
};

// The token source of this process; the client id comes from cfg->ClientID.
std::shared_ptr<FileTokenSource> NewFileTokenSource(const base::Context& ctx, std::string path,
                                                    std::shared_ptr<Config> cfg, Endpoint ep);

// True when `err` is or wraps a refusal whose code is "invalid_grant", or
// whose description + " " + body contains "RefreshToken" (case-sensitive).
bool isInvalidGrant(const base::Error& err);

}  // namespace mirn::usersession
