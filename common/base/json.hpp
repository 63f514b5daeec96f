// Reading members of decoded JSON documents the same way everywhere: an
// absent member or null leaves the field as it is.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "common/base/error.hpp"

namespace mirn::base {

// Reads the text member `key` of `obj`; a member of another type is an error.
Status ReadJSONText(const nlohmann::json& obj, const char* key, std::string& out);

}  // namespace mirn::base
