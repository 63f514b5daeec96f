// The session file "config.json": the user's login session as `mirn login`
// writes it (service addresses, OAuth client id and tokens, user id), read
// into the session Config record and replaced atomically when tokens change.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/base/error.hpp"
#include "common/base/timestamp.hpp"

namespace mirn::usersession {

// One session; members in the order they are written to the file.
struct Config {
  std::string BrainURL;      // "brain_url"
  std::string NATSURL;       // "nats_url"
  std::string Issuer;        // "issuer"
  std::string ClientID;      // "client_id"
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  base::Timestamp Expiry;    // "expiry"; the zero time means no known expiry
  std::string UserID;        // "user_id"
  std::string ForgejoURL;    // "forgejo_url", left out when empty
  std::string ForgejoToken;  // "forgejo_token", left out when empty
};

// "not logged in — run: mirn login"
extern const base::Error ErrNotConfigured;

// The backend URL used when the file names none.
inline constexpr const char* kDefaultBrainURL = MIRN_DEFAULT_BRAIN_URL;

// The session file's path: ResolveDir(override) joined with "config.json".
base::Result<std::string> Path(const std::string& override_dir);

// The largest session file read. One written by `mirn login` is a few
// kilobytes; anything much larger is not a session file.
inline constexpr size_t kMaxSessionFileBytes = size_t(1) << 20;

// The bytes of the session file, and its status in `st` when given. The
// file is opened without blocking and must be a regular file (a FIFO or a
// device in its place would stall the reader) of at most
// kMaxSessionFileBytes: "<path> is not a regular file", "<path> is larger
// than 1 MiB". A failing system call gives an error that carries a
// base::FileError (op "open", "stat" or "read") with the system's text alone.
base::Result<std::string> ReadSessionFile(const std::string& path, struct stat* st = nullptr);

// Whether an access token can be sent as it is in a header value: it holds
// no control character (CR and LF would end the header; NUL ends it early).
bool TokenFitsHeader(std::string_view token);

// LoadFrom(Path(override)).
base::Result<Config> Load(const std::string& override_dir);

// Reads and checks the session file. Missing file or no access token:
// ErrNotConfigured; bad JSON, or an access token that no header can carry:
// "parse config: ..."; a file ReadSessionFile refuses: its error. An empty
// brain_url is filled with kDefaultBrainURL in memory only.
base::Result<Config> LoadFrom(const std::string& path);

// Decodes the file's text as LoadFrom does (without the read).
base::Result<Config> ParseConfig(std::string_view text);

// The file's exact text: two-space indent, no newline after the final brace.
std::string EncodeConfig(const Config& cfg);

// Replaces the file at `path` atomically (temporary file + rename), creating
// missing directories with mode 0700; the file ends with mode 0600. A
// symbolic link at `path` is written through: its target is replaced. The
// file's data and then its directory are flushed to the disk before it
// returns, so a crash right after cannot take back a rotated refresh token.
// A directory that other users may write is refused (CheckPrivateDir): one
// of them could have put a link in place of the file.
base::Status SaveTo(const std::string& path, const Config& cfg);

// The file that a save to `path` replaces: the target of a symbolic link
// (followed link by link, so that the user's link stays a link), else `path`.
std::string SaveTarget(const std::string& path);

// Writes the token members of `cfg` (access_token, refresh_token, expiry)
// into the session file as it is now, keeping every other member and its
// value (unknown members included), atomically as SaveTo does. A missing
// file, or one that holds no JSON object, is written whole from `cfg`.
base::Status SaveTokens(const std::string& path, const Config& cfg);

// How old a temporary file of SaveTo must be before RemoveStaleTemporaries
// takes it for the leftover of a killed writer.
inline constexpr int kStaleTemporarySeconds = 60;

// Removes the temporary files ("config.json.tmp-*") that writers killed
// between create and rename left in `dir`, if older than
// kStaleTemporarySeconds (a younger one may belong to a writer still at work).
// Returns how many were removed.
int RemoveStaleTemporaries(const std::string& dir);

}  // namespace mirn::usersession
