/*
 * Creates conversations bound to the bridge named in the configuration, either on request or when
 * the backend lists none. Both ways meet in createConversation, which fills in the request. The
 * first reports failures to its caller, while the second logs them, so that serving goes on
 * without a conversation.
 */
#include "cmd/mirn-acp/conversations.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cmd/mirn-acp/session.hpp"
#include "common/base/defer.hpp"
#include "common/base/path.hpp"
#include "common/base/system.hpp"
#include "common/base/text.hpp"
#include "common/logging/logging.hpp"

namespace mirn::cmd {

namespace {

// `dir` made absolute against the working directory of this process: the
// bridge that serves the conversation runs elsewhere.
base::Result<std::string> absoluteDir(const std::string& dir) {
  // An empty value stays empty, as it means that no directory was given; joining it would turn it
  // into this process's directory.
  if (dir.empty() || dir.front() == '/') return dir;
  std::string here(4096, '\0');
  if (::getcwd(here.data(), here.size()) == nullptr) {
    base::Error cause = base::ErrnoError(errno);
    return base::Fail(base::Error::WithCause("resolve " + base::Quote(dir) + ": " + cause.message(), cause));
  }
  // Cuts the buffer at the terminator getcwd wrote; otherwise the padding of zero bytes would end
  // up in the middle of the joined path.
  here.resize(here.find('\0'));
  return base::JoinPath(here, dir);
}

}  // namespace

base::Result<types::ConversationCreated> createConversation(const base::Context& ctx, brainapi::Client& api,
                                                            const config::Config& cfg, const std::string& cwd) {
  types::ConversationCreateRequest req;
  req.Type = "acp";
  req.ACPBridge = cfg.BridgeID;
  // Optional fields are set only when there is a value, so an unknown host or directory is left
  // out and not sent as an empty string.
  if (std::string host = base::HostName(); !host.empty()) req.Host = host;
  if (!cwd.empty()) req.ACPCwd = cwd;
  auto created = api.CreateConversation(ctx, req);
  if (!created) return base::Fail(base::Wrap(created.error(), "create conversation"));
  return created;
}

base::Status runNew(const std::string& config_dir, const std::string& profile, const std::string& cwd) {
  auto cfg = config::Load(config_dir, profile);
  if (!cfg) return base::Fail(cfg.error());
  // Configuration and directory are settled before the session is opened, so an error in either
  // costs no connection.
  auto dir = absoluteDir(cwd);
  if (!dir) return base::Fail(dir.error());

  const base::Context root = base::Context::Background();
  auto session = openSession(root, config_dir, "mirn-acp-new", cfg->NATSCredentials);
  if (!session) return base::Fail(session.error());
  std::shared_ptr<mirnSession> mirn = *session;
  // Closes the bus on each return below, failed or not.
  base::Defer close_bus([mirn] { mirn->bus->Close(); });

  auto created = createConversation(root, *mirn->api, *cfg, *dir);
  if (!created) return base::Fail(created.error());

  std::printf("conversation %s bound to bridge %s (profile %s)\n", created->ID.c_str(), cfg->BridgeID.c_str(),
              cfg->Profile.c_str());
  std::fflush(stdout);
  return {};
}

void ensureConversation(const base::Context& ctx, brainapi::Client& api, const config::Config& cfg) {
  const logging::Logger& log = logging::L();
  auto list = api.ListConversations(ctx);
  if (!list && ctx.Done()) return;  // a stop, not a failure
  if (!list) {
    log.Warn("could not list conversations; not creating one (an unanswered list is not an empty one)",
             {logging::Err(list.error()), logging::Str("acp_bridge", cfg.BridgeID)});
    return;
  }
  for (const auto& item : list->Conversations) {
    // One match is enough. An item that lacks its type or bridge id is passed over, as it cannot
    // be shown to belong here.
    if (item.Type && *item.Type == "acp" && item.ACPBridge && *item.ACPBridge == cfg.BridgeID) return;
  }
  // The empty directory leaves the field unset in the request.
  auto created = createConversation(ctx, api, cfg, "");
  if (!created && ctx.Done()) return;
  if (!created) {
    log.Warn("could not create the bridge's first conversation; serving anyway",
             {logging::Err(created.error()), logging::Str("acp_bridge", cfg.BridgeID)});
    return;
  }
  log.Info("created this bridge's first conversation",
           {logging::Str("conversation_id", created->ID), logging::Str("acp_bridge", cfg.BridgeID)});
}

}  // namespace mirn::cmd
