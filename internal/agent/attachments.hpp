// A prompt's attachments as ACP content blocks: images and audio (base64
// with their MIME type), embedded text files and resource links, after the
// question's text block; and the check against what the agent's
// promptCapabilities allow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/acp/discover.hpp"
#include "common/acp/types.hpp"
#include "common/base/error.hpp"

namespace mirn::agent {

// Whether the agent takes every attachment, and whether each is complete.
// Errors: "agent does not accept image attachments" (audio, embedded file
// likewise; a resource link is always taken); "attachment 2: image needs
// mime_type and data" and the like; "attachment 1: unknown type \"x\"".
base::Status CheckAttachments(const std::vector<acp::Attachment>& attachments, const acp::PromptCapabilities& caps);

// Appends the prompt's list of content blocks: the question as a text block,
// then one block for each attachment (CheckAttachments passed).
void AppendPromptBlocks(std::string& out, std::string_view question, const std::vector<acp::Attachment>& attachments);

}  // namespace mirn::agent
