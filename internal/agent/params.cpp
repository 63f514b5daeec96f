/*
 * Reads optional members out of JSON params, treating null like absent, and builds the error for
 * params that are refused.
 */
#include "internal/agent/params.hpp"

#include <stdexcept>

#include "internal/agent/jsonrpc.hpp"

namespace mirn::agent {

using nlohmann::json;

// A member that must be a string when present; absent or null give "".
std::string OptString(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Throws nlohmann's type_error when the member is not a string.
  return it->get<std::string>();
}

const json* Member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<uint64_t> OptCount(const json& obj, const char* key) {
  const json* v = Member(obj, key);
  if (!v) return std::nullopt;
  // Parsed JSON holds 3 as unsigned, -1 as signed and 3.0 as a float, so only the first passes.
  if (!v->is_number_unsigned()) throw std::invalid_argument(std::string(key) + " must be a non-negative integer");
  return v->get<uint64_t>();
}

base::Error InvalidParams(const std::string& why) {
  return NewRPCError(kInvalidParams, "Invalid params", json{{"error", why}});
}

}  // namespace mirn::agent
