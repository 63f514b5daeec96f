/*
 * Makes the two conversation calls to the backend, with typed requests and answers. Each call
 * builds its own transport and hands Do a callback that decodes the body into a local value. That
 * value is returned only when Do reports success; otherwise its error is passed on with nothing
 * added.
 */
#include "internal/brainapi/client.hpp"

namespace mirn::brainapi {

brainclient::Transport Client::transport() const {
  brainclient::Transport t;
  t.BaseURL = BaseURL;
  t.Auth = brainclient::TokenSource(Tokens);
  // An absent HTTP becomes 60000 ms here, as the seconds of kCallLimit convert to milliseconds.
  t.HTTP = HTTP.value_or(kCallLimit);
  return t;
}

base::Result<types::ConversationCreated> Client::CreateConversation(const base::Context& ctx,
                                                                    const types::ConversationCreateRequest& req) const {
  types::ConversationCreated created;
  auto st = transport().Do(
      ctx, "POST", "/api/conversations", [&]() -> base::Result<std::string> { return types::ToJSON(req); },
      [&](std::string_view body) -> base::Status {
        auto v = types::DecodeConversationCreated(body);
        if (!v) return base::Fail(v.error());
        created = std::move(*v);
        return {};
      });
  if (!st) return base::Fail(st.error());
  return created;
}

base::Result<types::ConversationList> Client::ListConversations(const base::Context& ctx) const {
  types::ConversationList list;
  auto st = transport().Do(ctx, "GET", "/api/conversations", nullptr, [&](std::string_view body) -> base::Status {
    auto v = types::DecodeConversationList(body);
    if (!v) return base::Fail(v.error());
    list = std::move(*v);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return list;
}

}  // namespace mirn::brainapi
