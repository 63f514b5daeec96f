#include "cmd/mirn-acp/session.hpp"

#include <unistd.h>

#include "cmd/mirn-acp/timing.hpp"
#include "common/base/path.hpp"
#include "common/base/text.hpp"
#include "common/logging/logging.hpp"
#include "common/natsbus/credentials.hpp"
#include "common/usersession/config.hpp"
#include "common/usersession/configdir.hpp"
#include "common/usersession/discovery.hpp"

namespace mirn::cmd {

namespace {

// The user id names the user's bus subjects (mirn.acp.<user>.…): it must be
// one subject token. A dot would split it, a wildcard would subscribe to
// other users' subjects, and a blank or control byte would break the
// protocol line.
bool ValidUserID(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    if (c <= 0x20 || c == 0x7f || c == '.' || c == '*' || c == '>') return false;
  }
  return true;
}

// The session file's directory, and that of a link's target, must be the
// user's alone: whoever else can write there can swap the file.
base::Status CheckSessionDirs(const std::string& path) {
  const std::string dir = base::DirName(path);
  if (auto st = usersession::CheckPrivateDir(dir); !st) return st;
  const std::string target_dir = base::DirName(usersession::SaveTarget(path));
  if (target_dir != dir) return usersession::CheckPrivateDir(target_dir);
  return {};
}

}  // namespace

base::Result<std::shared_ptr<mirnSession>> openSession(const base::Context& ctx, const std::string& config_dir,
                                                       const std::string& client_name, const std::string& credentials,
                                                       const std::function<void(const base::Error&)>& on_bus_lost) {
  auto loaded = usersession::Load(config_dir);
  if (!loaded) return base::Fail(base::Wrap(loaded.error(), "load mirn session (run `mirn login`?)"));
  if (loaded->UserID.empty()) return base::Fail("mirn session has no user_id; run `mirn login` again");
  if (!ValidUserID(loaded->UserID)) {
    return base::Fail("mirn session's user_id " + base::Quote(loaded->UserID) +
                      " is not a valid NATS subject token (no dots, spaces, or wildcards); run `mirn login` again");
  }

  auto path = usersession::Path(config_dir);
  if (!path) return base::Fail(base::Wrap(path.error(), "resolve session path"));
  if (auto st = CheckSessionDirs(*path); !st) return base::Fail(base::Wrap(st.error(), "session file " + *path));
  // A writer killed between creating its temporary file and renaming it
  // leaves the file behind; sweep such leftovers once at start.
  if (int n = usersession::RemoveStaleTemporaries(base::DirName(*path)); n > 0) {
    logging::L().Info("removed stale temporary session files", {logging::Int("count", n)});
  }

  auto oidc = usersession::FetchOIDCConfig(ctx, loaded->Issuer);
  if (!oidc) return base::Fail(base::Wrap(oidc.error(), "oidc discovery"));

  auto record = std::make_shared<usersession::Config>(*loaded);
  usersession::Endpoint endpoint;
  endpoint.AuthURL = oidc->AuthorizationEndpoint;
  endpoint.TokenURL = oidc->TokenEndpoint;
  // Not the shutdown context: the results that turns publish while the
  // bridge shuts down may still need a refresh (each bounded by its HTTP limit).
  const Timing timing = Timing::FromEnvironment();
  static_assert(Timing{}.tokenBackoff == usersession::kFirstBackoff);
  auto tokens =
      usersession::NewFileTokenSource(base::Context::Background(), *path, record, endpoint, {timing.tokenBackoff});

  if (!credentials.empty()) {
    if (auto st = natsbus::CheckCredentialsFile(credentials); !st) return base::Fail(base::Wrap(st.error(), "nats"));
  }
  natsbus::Config bus_cfg;
  bus_cfg.URL = record->NATSURL;
  bus_cfg.Name = client_name;
  bus_cfg.Credentials = credentials;
  bus_cfg.PingInterval = timing.busPing;
  bus_cfg.OnLost = on_bus_lost;
  auto bus = natsbus::Connect(bus_cfg);
  if (!bus) return base::Fail(base::Wrap(bus.error(), "nats"));

  auto api = std::make_shared<brainapi::Client>();
  api->BaseURL = record->BrainURL;
  while (!api->BaseURL.empty() && api->BaseURL.back() == '/') api->BaseURL.pop_back();
  api->Tokens = tokens;

  auto s = std::make_shared<mirnSession>();
  s->userID = record->UserID;
  s->tokens = tokens;
  s->bus = *bus;
  s->api = api;
  return s;
}

}  // namespace mirn::cmd
