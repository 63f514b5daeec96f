// Readers of the members of the params an agent sends, shared by the
// client's handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base/error.hpp"

namespace mirn::agent {

// A member that must be a string when present; absent or null give "".
std::string OptString(const nlohmann::json& obj, const char* key);

// The member when present and not null, else nullptr.
const nlohmann::json* Member(const nlohmann::json& obj, const char* key);

// A member that must be a non-negative integer when present (throws
// std::invalid_argument otherwise); absent or null give nullopt.
std::optional<uint64_t> OptCount(const nlohmann::json& obj, const char* key);

// The JSON-RPC "Invalid params" error, with `why` as its data.
base::Error InvalidParams(const std::string& why);

}  // namespace mirn::agent
