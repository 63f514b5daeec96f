/*
 * Builds JSON objects member by member in a caller's string, and reads typed members back out of a
 * parsed tree. A writer passes the same `out` and `first` to each call for one object and adds the
 * braces itself; Key uses the flag to place commas. A reader goes from ParseDocument to AsObject
 * to the Get functions, which look members up through Find. The pointers handed along that path
 * lead into the parsed document, so it must outlive them.
 */
#include "common/acp/json_parts.hpp"

#include <charconv>

#include "common/acp/types.hpp"
#include "common/base/json.hpp"
#include "common/base/text.hpp"

namespace mirn::acp::parts {

using nlohmann::json;

// ---- writing ----

void Key(std::string& out, bool& first, std::string_view key) {
  // The comma goes before a member, not after it, so a member left out by an OmitEmpty form leaves
  // no stray comma behind.
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  // The key is not escaped here, so it must hold nothing that JSON would need to escape.
  out.append(key);
  out += "\":";
}

void Str(std::string& out, bool& first, std::string_view key, std::string_view v) {
  Key(out, first, key);
  base::AppendJSONString(out, v);
}

void StrOmitEmpty(std::string& out, bool& first, std::string_view key, std::string_view v) {
  if (!v.empty()) Str(out, first, key, v);
}

void Int(std::string& out, bool& first, std::string_view key, int64_t v) {
  Key(out, first, key);
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room; it writes no terminator, hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void IntOmitZero(std::string& out, bool& first, std::string_view key, int64_t v) {
  if (v != 0) Int(out, first, key, v);
}

void FloatOmitZero(std::string& out, bool& first, std::string_view key, double v) {
  // Negative zero compares equal and is left out too.
  if (v == 0) return;
  Key(out, first, key);
  // The JSON library's shortest form that reads back as the same value;
  // std::to_chars for doubles would make the program load the math library
  // for nothing else.
  out += json(v).dump();
}

void Bool(std::string& out, bool& first, std::string_view key, bool v) {
  Key(out, first, key);
  out += v ? "true" : "false";
}

void RawOmitEmpty(std::string& out, bool& first, std::string_view key, std::string_view raw) {
  // The text goes out unchecked, so it must already be one valid JSON value.
  if (raw.empty()) return;
  Key(out, first, key);
  out.append(raw);
}

// ---- reading ----

namespace {

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

base::Error WrongType(const json& v, std::string_view key, std::string_view want) {
  return base::Error(std::string("json: cannot unmarshal ") + TypeName(v) + " into field \"" + std::string(key) +
                     "\" of type " + std::string(want));
}

base::Result<json> ParseDocument(std::string_view text) {
  // Depth is measured on the text, before the parse, so a too deep document never becomes a tree.
  if (base::ScanJSONShape(text).depth > kMaxJSONDepth) {
    return base::Fail("json: nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels");
  }
  // The last argument turns exceptions off: bad input comes back as a discarded value.
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return base::Fail("invalid JSON");
  return doc;
}

base::Result<const json*> AsObject(const json& doc, std::string_view record) {
  // This is a success that holds nullptr, which Find then treats as an object without members.
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) {
    return base::Fail(std::string("json: cannot unmarshal ") + TypeName(doc) + " into value of type " +
                      std::string(record));
  }
  return &doc;
}

const json* Find(const json* obj, std::string_view key) {
  if (!obj) return nullptr;
  auto it = obj->find(key);
  if (it == obj->end() || it->is_null()) return nullptr;
  return &*it;
}

base::Status GetString(const json* obj, std::string_view key, std::string& out) {
  const json* v = Find(obj, key);
  if (!v) return {};
  if (!v->is_string()) return base::Fail(WrongType(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

base::Status GetInt(const json* obj, std::string_view key, int64_t& out) {
  const json* v = Find(obj, key);
  if (!v) return {};
  // The library keeps non-negative integers as unsigned, so 9223372036854775807 fits and
  // 9223372036854775808 is refused, as is 1.0, which is a float.
  const bool fits = v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX));
  if (fits) {
    out = v->get<int64_t>();
    return {};
  }
  return base::Fail(WrongType(*v, key, "int64"));
}

base::Status GetBool(const json* obj, std::string_view key, bool& out) {
  const json* v = Find(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return base::Fail(WrongType(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

base::Status GetStringList(const json* obj, std::string_view key, std::vector<std::string>& out) {
  const json* list = Find(obj, key);
  if (!list) return {};
  if (!list->is_array()) return base::Fail(WrongType(*list, key, "[]string"));
  for (const json& e : *list) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    // Elements read before the wrong one stay in `out`.
    if (!e.is_string()) return base::Fail(WrongType(e, key, "string"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

void GetRaw(const json* obj, std::string_view key, std::string& out) {
  if (const json* v = Find(obj, key)) out = v->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace mirn::acp::parts
