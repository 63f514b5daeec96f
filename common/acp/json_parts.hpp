// The pieces the bus records' JSON is written and read with, shared by the
// record files of this folder (types.cpp, control.cpp); not for use
// elsewhere.
//
// Writing: members go out in the order of the calls, compact; the
// "OmitEmpty" forms leave a member out when it is empty. Reading: from a
// parsed tree, for the records that keep nested values; a missing member
// or null leaves the field as it is, a member of the wrong type is an error
// that names it the way the flat reader does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/error.hpp"

// Returns the status of `expr` when it failed.
#define MIRN_ACP_TRY(expr)                   \
  do {                                       \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

namespace mirn::acp::parts {

// ---- writing ----

// The separator and `"key":`.
void Key(std::string& out, bool& first, std::string_view key);
void Str(std::string& out, bool& first, std::string_view key, std::string_view v);
void StrOmitEmpty(std::string& out, bool& first, std::string_view key, std::string_view v);
void Int(std::string& out, bool& first, std::string_view key, int64_t v);
void IntOmitZero(std::string& out, bool& first, std::string_view key, int64_t v);
void FloatOmitZero(std::string& out, bool& first, std::string_view key, double v);
void Bool(std::string& out, bool& first, std::string_view key, bool v);
// A member whose value is JSON text already.
void RawOmitEmpty(std::string& out, bool& first, std::string_view key, std::string_view raw);

// `"key":[...]` with each element written by `append(out, element)`;
// nothing when the list is empty.
template <typename T, typename F>
void ListOmitEmpty(std::string& out, bool& first, std::string_view key, const std::vector<T>& list, F append) {
  if (list.empty()) return;
  Key(out, first, key);
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    append(out, list[i]);
  }
  out.push_back(']');
}

// ---- reading a parsed tree ----

// The whole document as a tree, with its nesting bounded first
// (kMaxJSONDepth); "invalid JSON" when it is not JSON.
base::Result<nlohmann::json> ParseDocument(std::string_view text);

// The members of a decoded object; null reads as an empty record (nullptr).
// "json: cannot unmarshal <type> into value of type <record>" otherwise.
base::Result<const nlohmann::json*> AsObject(const nlohmann::json& doc, std::string_view record);

// "json: cannot unmarshal <type of v> into field "<key>" of type <want>".
base::Error WrongType(const nlohmann::json& v, std::string_view key, std::string_view want);

// The member, or nullptr when it is absent or null (or `obj` is null).
const nlohmann::json* Find(const nlohmann::json* obj, std::string_view key);

base::Status GetString(const nlohmann::json* obj, std::string_view key, std::string& out);
base::Status GetInt(const nlohmann::json* obj, std::string_view key, int64_t& out);
base::Status GetBool(const nlohmann::json* obj, std::string_view key, bool& out);
// A list of strings; a null element reads as "".
base::Status GetStringList(const nlohmann::json* obj, std::string_view key, std::vector<std::string>& out);
// Any JSON value, kept as its compact text.
void GetRaw(const nlohmann::json* obj, std::string_view key, std::string& out);

// Reads the array member `key` into `out`, each element (an object, or
// null for an empty one) by `read(element_object, record)`.
template <typename T, typename F>
base::Status GetList(const nlohmann::json* obj, std::string_view key, std::string_view element_type,
                     std::vector<T>& out, F read) {
  const nlohmann::json* list = Find(obj, key);
  if (!list) return {};
  if (!list->is_array()) return base::Fail(WrongType(*list, key, "[]" + std::string(element_type)));
  for (const nlohmann::json& e : *list) {
    auto element = AsObject(e, element_type);
    if (!element) return base::Fail(element.error());
    T record{};
    if (auto st = read(*element, record); !st) return st;
    out.push_back(std::move(record));
  }
  return {};
}

}  // namespace mirn::acp::parts
