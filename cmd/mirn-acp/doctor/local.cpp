// The checks that read only local files: the configuration and the session.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/mirn-acp/doctor/checks.hpp"
#include "common/base/path.hpp"
#include "common/base/text.hpp"
#include "common/logging/logging.hpp"
#include "common/natsbus/credentials.hpp"
#include "common/usersession/configdir.hpp"
#include "internal/agent/process.hpp"

namespace mirn::cmd::doctor {

namespace {

// Follows symbolic links, so a link to a directory counts. Any failure of stat, including a parent
// that may not be searched, reads as false.
bool IsDir(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

bool Exists(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0;
}

// "42 min", "3 h 5 min", "20 s".
std::string Duration(std::chrono::seconds d) {
  // Integer division drops the remainder: 3599 s gives "59 min" and 11100 s gives "3 h 5 min".
  const long long s = d.count();
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min", s / 60);
  return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

// Adds exactly one line: the first test that fails reports and returns, so each later test can
// rely on the earlier ones.
void checkAgentCommand(const config::Config& cfg, Report& r) {
  const std::string& command = cfg.Agent.Command;
  auto found = agent::LookPath(command);
  if (!found) {
    r.Fail("agent command", fmt::format("{} not found: {}", base::Quote(command), found.error().message()),
           fmt::format("install it, or set profiles.{}.command in mirn-acp.yaml to its full path", cfg.Profile),
           "agent-command");
    return;
  }
  struct stat s {};
  if (stat(found->c_str(), &s) != 0) {
    r.Fail("agent command", fmt::format("{} does not exist", *found),
           fmt::format("set profiles.{}.command in mirn-acp.yaml to an existing program", cfg.Profile),
           "agent-command");
    return;
  }
  // The regular-file test is needed because X_OK on a directory means it may be searched, and a
  // directory would otherwise pass as a program.
  if (!S_ISREG(s.st_mode) || access(found->c_str(), X_OK) != 0) {
    r.Fail("agent command", fmt::format("{} is not an executable file", *found),
           fmt::format("chmod +x {}, or point profiles.{}.command at the program", *found, cfg.Profile),
           "agent-command");
    return;
  }
  // The arguments are joined with plain spaces for display only, so one argument that contains a
  // space looks like two.
  std::string detail = *found;
  for (const auto& a : cfg.Agent.Args) detail += " " + a;
  r.Pass("agent command", detail);
}

// "512 bytes", "3.4 KiB", "10.0 MiB".
std::string Size(int64_t bytes) {
  // Units are powers of 1024: 3482 bytes is shown as "3.4 KiB", and 1048576 is the first size
  // shown in MiB.
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  if (bytes < (int64_t(1) << 20)) return fmt::format("{:.1f} KiB", double(bytes) / 1024);
  return fmt::format("{:.1f} MiB", double(bytes) / double(1 << 20));
}

// The log file's size and that of its rotated predecessors.
void checkLog(const std::string& dir, Report& r) {
  const std::string path = base::JoinPath(dir, "logs/mirn-acp.log");
  struct stat s {};
  // A log that cannot be found is skipped rather than failed, since a bridge that has not run yet
  // has none.
  if (stat(path.c_str(), &s) != 0) {
    r.Skip("log file", path + " not written yet");
    return;
  }
  const logging::Rotation rot = logging::RotationFromEnvironment();
  int older = 0;
  int64_t older_bytes = 0;
  // Looks for the suffixes .1, .2 and so on up to the larger of the configured and default counts,
  // so files left from before the setting was lowered are still counted. A gap in the numbers does
  // not end the search.
  for (int i = 1; i <= std::max(rot.keep, logging::kDefaultLogKeep); ++i) {
    struct stat o {};
    if (stat(fmt::format("{}.{}", path, i).c_str(), &o) != 0) continue;
    ++older;
    older_bytes += o.st_size;
  }
  std::string detail = fmt::format("{}, {}", path, Size(s.st_size));
  if (older > 0) detail += fmt::format(" (and {} older file{}, {})", older, older > 1 ? "s" : "", Size(older_bytes));
  if (rot.max_bytes > 0) {
    detail += fmt::format("; a new file at {}, {} older kept", Size(rot.max_bytes), rot.keep);
  } else {
    detail += "; not rotated (MIRN_ACP_LOG_MAX_BYTES=0)";
  }
  r.Pass("log file", detail);
}

}  // namespace

// Only a directory that cannot be resolved or a configuration that does not load ends this check
// early; other failures are reported and the remaining lines still follow.
void checkConfig(State& st, Report& r) {
  auto dir = usersession::ResolveDir(st.opts.configDir);
  if (!dir) {
    r.Fail("config dir", dir.error().message(), "pass --config-dir or set MIRN_CONFIG_DIR", "configuration");
    return;
  }
  // Stored before the directory is tested, so the final report can name it even when it does not
  // exist.
  st.configDir = *dir;
  if (IsDir(*dir)) {
    if (auto priv = usersession::CheckPrivateDir(*dir); !priv) {
      r.Fail("config dir", priv.error().message(), "serve and new refuse to use it until it is yours alone",
             "configuration");
    } else {
      r.Pass("config dir", *dir);
    }
    checkLog(*dir, r);
  } else {
    r.Fail("config dir", *dir + " does not exist", "sign in with `mirn login` (it creates it), or pass --config-dir",
           "configuration");
  }

  const std::string yaml = base::JoinPath(*dir, "mirn-acp.yaml");
  auto cfg = config::Load(st.opts.configDir, st.opts.profile);
  if (!cfg) {
    r.Fail("mirn-acp.yaml", cfg.error().message(), "fix the file or choose a profile with --profile", "configuration");
    return;
  }
  st.cfg = *cfg;
  // Loading can succeed without the file, so the line says whether the profile came from it or is
  // built in.
  const std::string source = Exists(yaml) ? yaml : "no " + yaml + ", built-in profile";
  r.Pass("mirn-acp.yaml",
         fmt::format("{}: profile {}, bridge id {}", source, base::Quote(cfg->Profile), base::Quote(cfg->BridgeID)));

  checkAgentCommand(*cfg, r);

  if (!cfg->NATSCredentials.empty()) {
    if (auto creds = natsbus::CheckCredentialsFile(cfg->NATSCredentials); !creds) {
      r.Fail("credentials file", creds.error().message(),
             fmt::format("profiles.{}.nats_credentials must name a .creds file that only you can read (chmod 600)",
                         cfg->Profile),
             "credentials-file");
    } else {
      r.Pass("credentials file", cfg->NATSCredentials + ": mode 0600, a user JWT and seed");
    }
  }

  // The order matters: IsDir is also false for a missing path, so absence, which is only skipped,
  // has to be ruled out before the failure for something that is not a directory.
  if (cfg->DefaultCwd.empty()) {
    r.Skip("default_cwd", "not set: conversations without a working directory of their own will fail");
  } else if (!Exists(cfg->DefaultCwd)) {
    r.Skip("default_cwd", cfg->DefaultCwd + " does not exist yet; the bridge creates it for the first turn");
  } else if (!IsDir(cfg->DefaultCwd)) {
    r.Fail("default_cwd", cfg->DefaultCwd + " is not a directory",
           fmt::format("create it, or change profiles.{}.default_cwd", cfg->Profile), "working-directory");
  } else {
    r.Pass("default_cwd", cfg->DefaultCwd);
  }
}

void checkSession(State& st, Report& r) {
  auto path = usersession::Path(st.opts.configDir);
  if (!path) {
    r.Fail("session file", path.error().message(), "pass --config-dir or set MIRN_CONFIG_DIR", "session-file");
    return;
  }
  st.sessionPath = *path;
  struct stat s {};
  // Tested before loading so that a missing file reads as not logged in; the same result supplies
  // the mode and owner below.
  if (stat(path->c_str(), &s) != 0) {
    r.Fail("session file", *path + " not found: not logged in", "run `mirn login`", "session-file");
    return;
  }
  auto loaded = usersession::LoadFrom(*path);
  if (!loaded) {
    const std::string why = loaded.error().message();
    // The path is put in front only when the error does not already contain it.
    r.Fail("session file", why.find(*path) != std::string::npos ? why : fmt::format("{}: {}", *path, why),
           "run `mirn login` again", "session-file");
    return;
  }
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644 and fails, 0100600 becomes 0600 and passes.
  const unsigned mode = s.st_mode & 07777;
  if (mode != 0600) {
    r.Fail("session file", fmt::format("{} has mode {:04o}; it holds your tokens and must be 0600", *path, mode),
           "run: chmod 600 " + *path, "session-file");
  } else if (s.st_uid != geteuid()) {
    r.Fail("session file", fmt::format("{} belongs to user id {}, not to you ({})", *path, s.st_uid, geteuid()),
           "run `mirn login` as yourself", "session-file");
  } else {
    r.Pass("session file", *path + ", mode 0600");
  }
  // Kept even after a wrong mode or owner, so the later checks still have a session to work with.
  st.session = *loaded;

  if (loaded->UserID.empty() || loaded->Issuer.empty()) {
    r.Fail("signed in", loaded->UserID.empty() ? "the session has no user_id" : "the session has no issuer",
           "run `mirn login` again", "session-file");
  } else {
    r.Pass("signed in", fmt::format("user {} at {}", loaded->UserID, loaded->Issuer));
  }

  const bool has_refresh = !loaded->RefreshToken.empty();
  bool expired = false;
  // A zero expiry means the time is unknown, not that the token has run out, so it passes.
  if (loaded->Expiry.IsZero()) {
    r.Pass("access token", "present, no expiry recorded");
  } else {
    const auto now = base::Timestamp::Now().UnixNanos();
    // The cast cuts towards zero: 10.9 s left becomes 10 and counts as expired, while 11 s still
    // passes. A time already past is negative and counts as expired too.
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(loaded->Expiry.UnixNanos() - now));
    // Tokens count as expired ten seconds early.
    expired = left <= std::chrono::seconds(10);
    if (!expired) {
      r.Pass("access token", "expires in " + Duration(left));
    } else if (has_refresh) {
      // Expiry alone is no failure while a refresh token is at hand, because the identity check
      // can obtain a new access token with it.
      r.Pass("access token", "expired, will refresh");
    } else {
      r.Fail("access token", "expired, and there is no refresh token to renew it", "run `mirn login`", "tokens");
    }
  }
  if (has_refresh) {
    r.Pass("refresh token", "present");
  } else {
    // Only skipped, because a current access token works without it; the expired case has already
    // failed above.
    r.Skip("refresh token", "none: the bridge stops working when the access token expires");
  }
}

}  // namespace mirn::cmd::doctor
