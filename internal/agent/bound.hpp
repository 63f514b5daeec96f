// Making an update fit in one bus message: when its JSON is larger than a
// byte budget, its texts are cut, the longest first, each cut one ending
// with a marker that says how much is not shown. The turn goes on; only
// the update is shorter.
#pragma once

#include <cstddef>
#include <string>

#include "common/acp/types.hpp"
#include "common/base/error.hpp"

namespace mirn::agent {

// What ends a text that was cut: "\n… [cut: N bytes not shown]".
std::string CutMarker(size_t cut_bytes);

// Cuts `u` until its JSON (acp::ToJSON) takes at most `budget` bytes. The
// texts that may be cut are the title, the chunk text, the diffs' old and
// new texts, text output, raw input and output, the config options, plan
// entries and command descriptions. Each text longer than a common cap is
// cut to the cap (at a UTF-8 boundary) and gets the marker; the cap is the
// largest that fits. A raw JSON value that is cut becomes a JSON string of
// its cut text. Fails, with `u` cut as far as it goes, when even that does
// not fit: "update of N bytes does not fit in M bytes".
base::Status BoundUpdate(acp::UpdatePayload& u, size_t budget);

}  // namespace mirn::agent
