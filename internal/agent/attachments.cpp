/*
 * Writes a question and its attachments as the JSON text of a prompt's content blocks, appended
 * straight to one string. CheckAttachments stops at the first attachment that fails, and
 * AppendPromptBlocks reports nothing, so the check has to come first: an unknown type would
 * otherwise become a block with its type alone.
 */
#include "internal/agent/attachments.hpp"

#include "common/base/text.hpp"

namespace mirn::agent {

namespace {

// `,"key":"value"` (the separator first: every block starts with its type).
void Member(std::string& out, std::string_view key, std::string_view value) {
  // The key goes in unescaped, so it must be a literal that needs no escaping; only the value is
  // escaped.
  out += ",\"";
  out += key;
  out += "\":";
  base::AppendJSONString(out, value);
}

}  // namespace

base::Status CheckAttachments(const std::vector<acp::Attachment>& attachments, const acp::PromptCapabilities& caps) {
  for (size_t i = 0; i < attachments.size(); ++i) {
    const acp::Attachment& a = attachments[i];
    const std::string which = "attachment " + std::to_string(i + 1) + ": " + a.Type + " needs ";
    if (a.Type == "image" || a.Type == "audio") {
      // The capability is tested before completeness, so an image without data meant for an agent
      // without image support gets the capability error.
      if (a.Type == "image" && !caps.Image) return base::Fail("agent does not accept image attachments");
      if (a.Type == "audio" && !caps.Audio) return base::Fail("agent does not accept audio attachments");
      if (a.MimeType.empty() || a.Data.empty()) return base::Fail(which + "mime_type and data");
    } else if (a.Type == "resource") {
      if (!caps.EmbeddedContext) return base::Fail("agent does not accept embedded file attachments");
      if (a.URI.empty()) return base::Fail(which + "a uri");
    } else if (a.Type == "resource_link") {
      if (a.URI.empty()) return base::Fail(which + "a uri");
    } else {
      return base::Fail("attachment " + std::to_string(i + 1) + ": unknown type " + base::Quote(a.Type));
    }
  }
  return {};
}

void AppendPromptBlocks(std::string& out, std::string_view question, const std::vector<acp::Attachment>& attachments) {
  out += R"([{"type":"text")";
  Member(out, "text", question);
  out += '}';
  for (const acp::Attachment& a : attachments) {
    out += R"(,{"type":)";
    base::AppendJSONString(out, a.Type);
    if (a.Type == "image" || a.Type == "audio") {
      Member(out, "mimeType", a.MimeType);
      Member(out, "data", a.Data);
    } else if (a.Type == "resource") {
      // The inner object opens with uri, written without a comma before it, because Member puts
      // one before its own key.
      out += R"(,"resource":{"uri":)";
      base::AppendJSONString(out, a.URI);
      if (!a.MimeType.empty()) Member(out, "mimeType", a.MimeType);
      Member(out, "text", a.Text);
      out += '}';
    } else if (a.Type == "resource_link") {
      Member(out, "uri", a.URI);
      // The protocol wants a name; the link itself serves when none was given.
      Member(out, "name", a.Name.empty() ? a.URI : a.Name);
      if (!a.MimeType.empty()) Member(out, "mimeType", a.MimeType);
    }
    out += '}';
  }
  out += ']';
}

}  // namespace mirn::agent
