// This program's view of the backend's conversation endpoints: create a
// conversation, list the user's conversations. Every call has its own
// transport with a bearer token from the token source.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "common/brainclient/transport.hpp"
#include "common/types/conversation.hpp"
#include "common/usersession/tokensource.hpp"

namespace mirn::brainapi {

// The overall time limit of each call when the client names none.
inline constexpr std::chrono::seconds kCallLimit{60};

class Client {
 public:
  std::string BaseURL;                               // without a trailing "/"
  std::shared_ptr<usersession::TokenSource> Tokens;  // bearer token for each call
  std::optional<std::chrono::milliseconds> HTTP;     // overall limit per call; absent: 60 s

  // POST /api/conversations.
  base::Result<types::ConversationCreated> CreateConversation(const base::Context& ctx,
                                                              const types::ConversationCreateRequest& req) const;
  // GET /api/conversations.
  base::Result<types::ConversationList> ListConversations(const base::Context& ctx) const;

  // A new transport for one call.
  brainclient::Transport transport() const;
};

}  // namespace mirn::brainapi
