// The fast reader of the agent's most frequent line, a text
// agent_message_chunk, without building a JSON document.
#pragma once

#include <string>
#include <string_view>

namespace mirn::agent {

// Reads a session/update line that is exactly a text agent_message_chunk,
// into its session id and text. False when the line is anything else (it is
// then read by the general JSON parser), including lines with duplicate or
// unknown members, invalid escapes or invalid UTF-8.
bool ParseMessageChunkLine(std::string_view line, std::string& session_id, std::string& text, std::string& key_scratch);

}  // namespace mirn::agent
