#include "cmd/mirn-acp/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "cmd/mirn-acp/conversations.hpp"
#include "cmd/mirn-acp/doctor/doctor.hpp"
#include "cmd/mirn-acp/serve.hpp"
#include "cmd/mirn-acp/watcher.hpp"
#include "common/base/fs.hpp"
#include "common/base/path.hpp"
#include "common/buildinfo/buildinfo.hpp"
#include "common/logging/logging.hpp"
#include "common/usersession/configdir.hpp"

namespace mirn::cmd {

namespace {

constexpr const char* kNewLong =
    "Creates an ACP conversation routed to this bridge. Talk to it from any mirn surface \xE2\x80\x94 tesk, "
    "mobile, the CLI \xE2\x80\x94 and the turns run here.";

// The flag values; empty means "not given".
struct Flags {
  std::string config_dir;
  std::string profile;
  std::string cwd;
  std::vector<std::string> ignored;  // positional arguments after a sub-command
  bool agent = false;                // doctor --agent
  bool json = false;                 // doctor --json
};

// The log level: $MIRN_ACP_LOG_LEVEL ("debug", "info", "warn", "error"),
// info when unset or not a level name.
std::string logLevel() {
  const char* level = std::getenv("MIRN_ACP_LOG_LEVEL");
  return level != nullptr ? level : "info";
}

// Moves logging into <config dir>/logs/mirn-acp.log (rotated by size) and
// sets `log_path` to it. A log file that cannot be opened leaves logging on
// standard error.
base::Status preRun(const std::string& config_dir, const std::string& level, std::string& log_path) {
  auto dir = usersession::ResolveDir(config_dir);
  if (!dir) return base::Fail(dir.error());
  std::string logs = base::JoinPath(*dir, "logs");
  if (auto st = base::MkdirAll(logs, 0700); !st) return st;
  std::string path = base::JoinPath(logs, "mirn-acp.log");
  if (logging::SetupFile(level, path, logging::RotationFromEnvironment())) {
    log_path = path;
  } else {
    logging::Setup(level);
  }
  return {};
}

// doctor's logging: into the log file when the configuration directory
// exists, else nowhere (doctor creates no configuration directory).
void doctorPreRun(const std::string& config_dir) {
  auto dir = usersession::ResolveDir(config_dir);
  struct stat st {};
  std::string log_path;
  if (dir && ::stat(dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && preRun(config_dir, logLevel(), log_path)) return;
  logging::Setup(logLevel(), ::open("/dev/null", O_WRONLY | O_CLOEXEC));
}

int commandFailed(const base::Error& err) {
  logging::L().Error("command failed", {logging::Err(err)});
  return 1;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string level = logLevel();
  logging::Setup(level);

  Flags flags;
  CLI::App app{"Mirn's Agent Client Protocol bridge", "mirn-acp"};
  app.set_version_flag("--version", buildinfo::Version, "print the build version and exit");
  app.fallthrough();  // root flags are accepted after the sub-command too
  app.require_subcommand(0, 1);
  app.add_option("--config-dir", flags.config_dir,
                 "mirn config directory, holding both the login session and mirn-acp.yaml (default: "
                 "$MIRN_CONFIG_DIR, then " +
                     usersession::DefaultDirHint() + ")");
  app.add_option("--profile", flags.profile,
                 "agent profile to use; required when mirn-acp.yaml declares more than one");

  CLI::App* serve = app.add_subcommand("serve", "Serve the conversations bound to this bridge");
  serve->add_option("args", flags.ignored)->group("");

  CLI::App* create = app.add_subcommand("new", "Create a conversation bound to this bridge");
  create->footer(kNewLong);
  create->add_option("--cwd", flags.cwd, "working directory for the conversation (default: the bridge's default_cwd)");
  create->add_option("args", flags.ignored)->group("");

  CLI::App* doctor = app.add_subcommand("doctor", "Check the set-up of this bridge and say what is wrong");
  doctor->add_flag("--agent", flags.agent, "also start the agent and perform the ACP handshake");
  doctor->add_flag("--json", flags.json, "print one JSON document instead of lines");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return commandFailed(base::Error(e.what()));
  }

  if (doctor->parsed()) {
    doctorPreRun(flags.config_dir);
    return runDoctor({flags.config_dir, flags.profile, flags.agent, flags.json}, std::cout);
  }

  if (!serve->parsed() && !create->parsed()) {
    std::cout << app.help() << std::flush;
    return 0;
  }

  std::string log_path;  // empty while logging stays on standard error
  if (auto st = preRun(flags.config_dir, level, log_path); !st) return commandFailed(st.error());

  base::Status result =
      serve->parsed() ? runServe(flags.config_dir, flags.profile) : runNew(flags.config_dir, flags.profile, flags.cwd);
  if (!result) {
    if (!log_path.empty()) tellWatcher(result.error(), log_path);
    return commandFailed(result.error());
  }
  return 0;
}

}  // namespace mirn::cmd
