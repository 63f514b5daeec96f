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

// The error for a top-level member given twice:
// "json: member "<key>" is given more than once".
std::string DuplicateMember(std::string_view key);

// One member to read, and where to put it.
struct FlatMember {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*, double*> into;
};

// Reads `text`, which must be one JSON object (or null: nothing is read),
// into the members' targets; null leaves its target as it is. Errors:
// "invalid JSON"; "json: nesting deeper than 64 levels"; "json: cannot
// unmarshal <type> into value of type <record>" when the document is not an
// object; DuplicateMember when one of the members is given more than once
// (which one a sender meant cannot be told: {"type":"cancel","type":"prompt"});
// "json: cannot unmarshal <type> into field "<key>" of type <Go type>" for
// the first member (in the order given) of the wrong type. Neither a
// duplicate nor a member of the wrong type keeps the other members from
// being read (the last occurrence of a duplicate is kept).
base::Status ReadFlatObject(std::string_view text, std::string_view record, std::initializer_list<FlatMember> members);

}  // namespace mirn::acp
