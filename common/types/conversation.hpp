// The backend's conversation records as they travel on the wire. Optional
// members are left out when absent; on decoding, absent or null leaves them
// absent, and unknown members are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.hpp"
#include "common/base/timestamp.hpp"

namespace mirn::types {

struct ConversationSeed {
  std::optional<int64_t> FindingID;  // "finding_id"
  std::optional<std::string> Text;   // "text"
};

// Body of POST /api/conversations.
struct ConversationCreateRequest {
  std::optional<std::string> PrimaryDocumentID;  // "primary_document_id"
  std::optional<std::string> Mode;               // "mode"
  std::optional<std::string> Type;               // "type"
  std::optional<std::string> Host;               // "host"
  std::optional<std::string> ACPBridge;          // "acp_bridge"
  std::optional<std::string> ACPCwd;             // "acp_cwd"
  std::optional<std::string> ACPSessionID;       // "acp_session_id"
  std::optional<std::string> WorkerID;           // "worker_id"
  std::optional<ConversationSeed> Seed;          // "seed"
};

// Answer of POST /api/conversations.
struct ConversationCreated {
  std::string ID;                                // "id"
  base::Timestamp CreatedAt;                     // "created_at"
  base::Timestamp UpdatedAt;                     // "updated_at"
  std::optional<std::string> PrimaryDocumentID;  // "primary_document_id"
  std::optional<std::string> Mode;               // "mode"
  std::optional<std::string> Type;               // "type"
  std::optional<std::string> AttachedWorkerID;   // "attached_worker_id"
  std::optional<std::string> SeedPrompt;         // "seed_prompt"
};

struct ConversationListItem {
  std::string ID;                                // "id"
  std::optional<std::string> Name;               // "name"
  std::optional<std::string> PrimaryDocumentID;  // "primary_document_id"
  std::optional<base::Timestamp> PinnedAt;       // "pinned_at"
  base::Timestamp UpdatedAt;                     // "updated_at"
  int64_t TurnCount = 0;                         // "turn_count"
  std::optional<std::string> ActiveProfileID;    // "active_profile_id"
  std::optional<std::string> Mode;               // "mode"
  std::optional<std::string> RepoBinding;        // "repo_binding"
  std::optional<std::string> Host;               // "host"
  std::optional<std::string> Type;               // "type"
  std::optional<std::string> ACPBridge;          // "acp_bridge"
};

// Answer of GET /api/conversations.
struct ConversationList {
  std::vector<ConversationListItem> Conversations;  // "conversations"
};

// Compact JSON, members in declaration order.
std::string ToJSON(const ConversationSeed& v);
std::string ToJSON(const ConversationCreateRequest& v);
std::string ToJSON(const ConversationCreated& v);
std::string ToJSON(const ConversationListItem& v);
std::string ToJSON(const ConversationList& v);

// Decoders: a member of the wrong JSON type or a bad timestamp fails the whole value.
base::Result<ConversationCreateRequest> DecodeConversationCreateRequest(std::string_view json);
base::Result<ConversationCreated> DecodeConversationCreated(std::string_view json);
base::Result<ConversationList> DecodeConversationList(std::string_view json);

}  // namespace mirn::types
