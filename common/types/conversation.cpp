/*
 * Converts conversation records to JSON text and back. Each ToJSON overload streams its members
 * through a JSONWriter, and the list and the create request embed the text of their nested
 * records. The decoders share one path: Parse turns the text into a document, a top-level null
 * gives a default value, anything else but an object is an error, and a JSONReader fills the
 * members. Keys are spelled out separately on both sides, so a renamed or added member has to be
 * changed in the writer and in the reader.
 */
#include "common/types/conversation.hpp"

#include <nlohmann/json.hpp>

#include "common/base/json.hpp"

namespace mirn::types {

using nlohmann::json;

namespace {

// Turns the parser's exceptions into an error result, so callers need no try block. Empty or blank
// text is caught first to give it a short fixed message in place of the parser's own.
base::Result<json> Parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Fail("unexpected end of JSON input");
  }
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
}

base::Status ReadSeed(const json& v, ConversationSeed& seed) {
  if (!v.is_object()) return base::Fail("member \"seed\" is not an object");
  base::JSONReader r(v);
  r.Int("finding_id", seed.FindingID);
  r.Text("text", seed.Text);
  // The reader holds on to an error while the members are read, so one check after the last of
  // them is enough.
  if (r.err()) return base::Fail(*r.err());
  return {};
}

// A null item is accepted and leaves `item` as it was passed in, which for DecodeConversationList
// means a default record.
base::Status ReadItem(const json& v, ConversationListItem& item) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::Fail("a conversation list item is not an object");
  base::JSONReader r(v);
  r.Text("id", item.ID);
  r.Text("name", item.Name);
  r.Text("primary_document_id", item.PrimaryDocumentID);
  r.Time("pinned_at", item.PinnedAt);
  r.Time("updated_at", item.UpdatedAt);
  r.Int("turn_count", item.TurnCount);
  r.Text("active_profile_id", item.ActiveProfileID);
  r.Text("mode", item.Mode);
  r.Text("repo_binding", item.RepoBinding);
  r.Text("host", item.Host);
  r.Text("type", item.Type);
  r.Text("acp_bridge", item.ACPBridge);
  if (r.err()) return base::Fail(*r.err());
  return {};
}

}  // namespace

std::string ToJSON(const ConversationSeed& v) {
  std::string out;
  base::JSONWriter w(out);
  w.Int("finding_id", v.FindingID);
  w.Text("text", v.Text);
  w.End();
  return out;
}

std::string ToJSON(const ConversationCreateRequest& v) {
  std::string out;
  base::JSONWriter w(out);
  w.Text("primary_document_id", v.PrimaryDocumentID);
  w.Text("mode", v.Mode);
  w.Text("type", v.Type);
  w.Text("host", v.Host);
  w.Text("acp_bridge", v.ACPBridge);
  w.Text("acp_cwd", v.ACPCwd);
  w.Text("acp_session_id", v.ACPSessionID);
  w.Text("worker_id", v.WorkerID);
  // Raw puts the seed's text in as it is; Text would turn the object into a quoted string. An
  // absent seed writes no key.
  if (v.Seed) w.Raw("seed", ToJSON(*v.Seed));
  w.End();
  return out;
}

std::string ToJSON(const ConversationCreated& v) {
  std::string out;
  base::JSONWriter w(out);
  w.Text("id", v.ID);
  w.Time("created_at", v.CreatedAt);
  w.Time("updated_at", v.UpdatedAt);
  w.Text("primary_document_id", v.PrimaryDocumentID);
  w.Text("mode", v.Mode);
  w.Text("type", v.Type);
  w.Text("attached_worker_id", v.AttachedWorkerID);
  w.Text("seed_prompt", v.SeedPrompt);
  w.End();
  return out;
}

// Writes the same keys that ReadItem reads; keep the two in step.
std::string ToJSON(const ConversationListItem& v) {
  std::string out;
  base::JSONWriter w(out);
  w.Text("id", v.ID);
  w.Text("name", v.Name);
  w.Text("primary_document_id", v.PrimaryDocumentID);
  w.Time("pinned_at", v.PinnedAt);
  w.Time("updated_at", v.UpdatedAt);
  w.Int("turn_count", v.TurnCount);
  w.Text("active_profile_id", v.ActiveProfileID);
  w.Text("mode", v.Mode);
  w.Text("repo_binding", v.RepoBinding);
  w.Text("host", v.Host);
  w.Text("type", v.Type);
  w.Text("acp_bridge", v.ACPBridge);
  w.End();
  return out;
}

// Built by hand, with a comma before each item but the first. An empty list gives
// {"conversations":[]}, not a missing member.
std::string ToJSON(const ConversationList& v) {
  std::string out = "{\"conversations\":[";
  for (size_t i = 0; i < v.Conversations.size(); ++i) {
    if (i) out += ',';
    out += ToJSON(v.Conversations[i]);
  }
  out += "]}";
  return out;
}

base::Result<ConversationCreateRequest> DecodeConversationCreateRequest(std::string_view text) {
  auto doc = Parse(text);
  if (!doc) return base::Fail(doc.error());
  ConversationCreateRequest v;
  if (doc->is_null()) return v;
  if (!doc->is_object()) return base::Fail("the value is not a JSON object");
  base::JSONReader r(*doc);
  r.Text("primary_document_id", v.PrimaryDocumentID);
  r.Text("mode", v.Mode);
  r.Text("type", v.Type);
  r.Text("host", v.Host);
  r.Text("acp_bridge", v.ACPBridge);
  r.Text("acp_cwd", v.ACPCwd);
  r.Text("acp_session_id", v.ACPSessionID);
  r.Text("worker_id", v.WorkerID);
  // Checked before the seed is looked at, so an error in the plain members is reported ahead of
  // one inside the seed.
  if (r.err()) return base::Fail(*r.err());
  if (const json* seed = r.Find("seed")) {
    // Created before its members are read, so "seed":{} gives a seed that is present but has
    // neither member set.
    v.Seed.emplace();
    if (auto ok = ReadSeed(*seed, *v.Seed); !ok) return base::Fail(ok.error());
  }
  return v;
}

base::Result<ConversationCreated> DecodeConversationCreated(std::string_view text) {
  auto doc = Parse(text);
  if (!doc) return base::Fail(doc.error());
  ConversationCreated v;
  if (doc->is_null()) return v;
  if (!doc->is_object()) return base::Fail("the value is not a JSON object");
  base::JSONReader r(*doc);
  r.Text("id", v.ID);
  r.Time("created_at", v.CreatedAt);
  r.Time("updated_at", v.UpdatedAt);
  r.Text("primary_document_id", v.PrimaryDocumentID);
  r.Text("mode", v.Mode);
  r.Text("type", v.Type);
  r.Text("attached_worker_id", v.AttachedWorkerID);
  r.Text("seed_prompt", v.SeedPrompt);
  if (r.err()) return base::Fail(*r.err());
  return v;
}

// One bad item fails the whole list; the items already read are dropped with `v`.
base::Result<ConversationList> DecodeConversationList(std::string_view text) {
  auto doc = Parse(text);
  if (!doc) return base::Fail(doc.error());
  ConversationList v;
  if (doc->is_null()) return v;
  if (!doc->is_object()) return base::Fail("the value is not a JSON object");
  auto it = doc->find("conversations");
  // A missing or null member counts as an empty list; any other value that is not an array is an
  // error.
  if (it == doc->end() || it->is_null()) return v;
  if (!it->is_array()) return base::Fail("member \"conversations\" is not an array");
  // Sized up front so that each item is read into its own slot and positions are kept:
  // [null,{"id":"a"}] gives two records, the first with an empty ID.
  v.Conversations.resize(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    if (auto ok = ReadItem((*it)[i], v.Conversations[i]); !ok) return base::Fail(ok.error());
  }
  return v;
}

}  // namespace mirn::types
