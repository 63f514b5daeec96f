// Conversations bound to this bridge: `new` creates one on request, and
// `serve` makes sure the bridge has at least one.
#pragma once

#include <string>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "common/types/conversation.hpp"
#include "internal/brainapi/client.hpp"
#include "internal/config/config.hpp"

namespace mirn::cmd {

// The work of `new`: creates a conversation and prints its id. A relative
// `cwd` is sent made absolute against this process's working directory.
base::Status runNew(const std::string& config_dir, const std::string& profile, const std::string& cwd);

// Creates an "acp" conversation bound to the bridge (and to `cwd` when given).
base::Result<types::ConversationCreated> createConversation(const base::Context& ctx, brainapi::Client& api,
                                                            const config::Config& cfg, const std::string& cwd);

// Creates the bridge's first conversation when the backend lists none for it.
// Never fails; logs what it did.
void ensureConversation(const base::Context& ctx, brainapi::Client& api, const config::Config& cfg);

}  // namespace mirn::cmd
