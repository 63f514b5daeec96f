// Reads chosen top-level members of one JSON object (texts, booleans,
// numbers) in a single pass over the text, without building a tree of the
// document: everything else is checked for validity and skipped, so a
// message's memory cost is its own size, whatever it holds. Nesting deeper
// than kMaxJSONDepth is refused as soon as it is seen.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/acp/types.hpp"
#include "common/base/error.hpp"

namespace mirn::acp {

// One member to read, and where to put it.
struct FlatMember {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*, double*> into;
};

// Reads `text`, which must be one JSON object (or null: nothing is read),
// into the members' targets. The last occurrence of a member counts; null
// leaves its target as it is. Errors: "invalid JSON"; "json: nesting deeper
// than 64 levels"; "json: cannot unmarshal <type> into value of type
// <record>" when the document is not an object; "json: cannot unmarshal
// <type> into field "<key>" of type <Go type>" for the first member (in the
// order given) of the wrong type. A member of the wrong type does not keep
// the other members from being read.
base::Status ReadFlatObject(std::string_view text, std::string_view record, std::initializer_list<FlatMember> members);

}  // namespace mirn::acp
