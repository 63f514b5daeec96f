/*
 * Checks that a NATS user-credentials file is usable before anything relies on it, stopping at the
 * first failed check with an error that starts with the file's path. File type and mode are tested
 * before the content is read, then the JWT by shape only, and last the seed by a trial signature.
 */
#include "common/natsbus/credentials.hpp"

#include <nats/nats.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/base/fs.hpp"

namespace mirn::natsbus {

namespace {

// The first non-blank line after the line that holds `marker`, trimmed; "" when none.
std::string_view BlockAfter(std::string_view text, std::string_view marker) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return {};
  size_t line = text.find('\n', at);
  while (line != std::string_view::npos) {
    size_t start = line + 1;
    // On a last line without a newline this becomes npos, so that line is still examined and then
    // the loop ends.
    line = text.find('\n', start);
    std::string_view l = text.substr(start, line == std::string_view::npos ? std::string_view::npos : line - start);
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.empty()) return l;
  }
  return {};
}

}  // namespace

base::Status CheckCredentialsFile(const std::string& path) {
  const std::string prefix = "credentials file " + path + ": ";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(prefix + base::ErrnoError(errno).message());
  if (!S_ISREG(st.st_mode)) return base::Fail(prefix + "not a regular file");
  // Any group or other bit fails: 0640 & 077 is 040, while 0600 and 0400 give 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return base::Fail(prefix + "mode " + mode + " lets others read or change it; chmod 600 it");
  }
  auto content = base::ReadFile(path);
  if (!content) return base::Fail(prefix + content.error().message());
  const std::string_view jwt = BlockAfter(*content, "BEGIN NATS USER JWT");
  // A JWT is three parts joined by two dots; its signature and expiry are not examined here.
  if (jwt.empty() || std::count(jwt.begin(), jwt.end(), '.') != 2) {
    return base::Fail(prefix + "no user JWT in it (not a NATS user-credentials file)");
  }
  // Copied because nats_Sign takes a NUL-terminated string, and a view into the content ends at a
  // newline instead.
  const std::string seed(BlockAfter(*content, "BEGIN USER NKEY SEED"));
  if (seed.empty()) {
    return base::Fail(prefix + "no user nkey seed in it (not a NATS user-credentials file)");
  }
  unsigned char* sig = nullptr;
  int len = 0;
  // Signing needs the client library opened (a no-op when it is already).
  natsStatus s = nats_Open(-1);
  if (s == NATS_OK) s = nats_Sign(seed.c_str(), "mirn", &sig, &len);
  // The signature itself is not needed; when none was made, sig is still null and free does
  // nothing.
  free(sig);
  if (s != NATS_OK) return base::Fail(prefix + "its nkey seed is not a valid user seed");
  return {};
}

}  // namespace mirn::natsbus
