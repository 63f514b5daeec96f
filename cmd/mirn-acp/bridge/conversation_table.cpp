/*
 * Keeps two maps in step under one mutex, conversation to current session and session to owning
 * conversation, so that a session has one owner at most. MarkExtended has to come before Bind,
 * which otherwise records nothing and returns an empty list. A describing update for a session
 * without an owner waits in a bounded stash until Bind hands it to its caller.
 */
#include "cmd/mirn-acp/bridge/conversation_table.hpp"

#include <algorithm>

namespace mirn::cmd {

namespace {

// The kinds that say what a session is like rather than what it did.
bool DescribesSession(const std::string& kind) {
  return kind == acp::KindCommands || kind == acp::KindMode || kind == acp::KindConfigOptions ||
         kind == acp::KindSessionInfo;
}

}  // namespace

void ConversationTable::MarkExtended(const std::string& conv_id) {
  std::lock_guard<std::mutex> lock(mu_);
  convs_[conv_id].extended = true;
}

bool ConversationTable::Extended(const std::string& conv_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = convs_.find(conv_id);
  return it != convs_.end() && it->second.extended;
}

std::vector<acp::UpdatePayload> ConversationTable::Bind(const std::string& conv_id, const std::string& session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = convs_.find(conv_id);
  if (found == convs_.end() || !found->second.extended) return {};  // protocol 1: nothing to remember
  conversation& c = found->second;
  // The old session's reverse entry goes only while it still names this conversation. With a on
  // s1, binding a to s2 drops s1 from owners_, so a later mode update for s1 is stashed instead of
  // reaching a.
  if (!c.session.empty() && c.session != session_id) {
    if (auto it = owners_.find(c.session); it != owners_.end() && it->second == conv_id) owners_.erase(it);
  }
  if (auto it = owners_.find(session_id); it != owners_.end() && it->second != conv_id) {
    // The session moves: the conversation that had it has none now.
    convs_[it->second].session.clear();
  }
  c.session = session_id;
  owners_[session_id] = conv_id;
  std::vector<acp::UpdatePayload> stashed;
  if (auto it = stash_.find(session_id); it != stash_.end()) {
    stashed = std::move(it->second);
    stash_.erase(it);
    // The queue has to lose the id together with the map; a stale id would count towards the
    // limit, and its eviction could erase a newer stash of the same session.
    std::erase(stashOrder_, session_id);
  }
  return stashed;
}

void ConversationTable::Unbind(const std::string& conv_id, const std::string& session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = convs_.find(conv_id);
  // An Unbind that comes after the conversation moved to another session must not clear the new
  // one.
  if (it == convs_.end() || it->second.session != session_id) return;
  it->second.session.clear();
  if (auto o = owners_.find(session_id); o != owners_.end() && o->second == conv_id) owners_.erase(o);
}

std::optional<std::string> ConversationTable::Session(const std::string& conv_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = convs_.find(conv_id);
  if (it == convs_.end() || it->second.session.empty()) return std::nullopt;
  return it->second.session;
}

std::optional<std::string> ConversationTable::OwnerOrStash(const std::string& session_id,
                                                           const acp::UpdatePayload& update) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = owners_.find(session_id); it != owners_.end()) {
    auto conv = convs_.find(it->second);
    if (conv != convs_.end() && conv->second.extended) return it->second;
    return std::nullopt;  // a protocol-1 conversation: nothing outside its turns
  }
  if (!DescribesSession(update.Kind)) return std::nullopt;
  auto [entry, inserted] = stash_.try_emplace(session_id);
  if (inserted) {
    stashOrder_.push_back(session_id);
    // The 65th session pushes out the front one. The new id is at the back, so the entry filled
    // below survives, and erasing another map element leaves its iterator valid.
    if (stashOrder_.size() > kMaxStashedSessions) {
      stash_.erase(stashOrder_.front());
      stashOrder_.pop_front();
    }
  }
  std::vector<acp::UpdatePayload>& kept = entry->second;
  // Replacing in place keeps the order in which kinds first came: commands, mode, commands leaves
  // the newer commands, then mode.
  auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& u) { return u.Kind == update.Kind; });
  if (same != kept.end()) {
    *same = update;
  } else {
    kept.push_back(update);
  }
  return std::nullopt;
}

}  // namespace mirn::cmd
