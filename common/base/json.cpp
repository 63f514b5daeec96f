#include "common/base/json.hpp"

#include <algorithm>

#include "common/base/text.hpp"

namespace mirn::base {

JSONShape ScanJSONShape(std::string_view text) {
  JSONShape shape;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      shape.depth = std::max(shape.depth, ++depth);
      ++shape.values;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',') {
      ++shape.values;
    }
  }
  return shape;
}

std::string JSONErrorText(const nlohmann::json::exception& e) {
  // Only a parse_error carries a byte position; other exceptions of the library get the text
  // without one.
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    return "not valid JSON (at byte " + std::to_string(pe->byte) + ")";
  }
  return "not valid JSON";
}

using nlohmann::json;

void JSONWriter::Text(const char* key, const std::string& v) {
  Key(key);
  AppendJSONString(out_, v);
}
void JSONWriter::Text(const char* key, const std::optional<std::string>& v) {
  if (v) Text(key, *v);
}
void JSONWriter::Int(const char* key, int64_t v) {
  Key(key);
  out_ += std::to_string(v);
}
void JSONWriter::Int(const char* key, const std::optional<int64_t>& v) {
  if (v) Int(key, *v);
}
void JSONWriter::Time(const char* key, const Timestamp& t) { Text(key, FormatRFC3339(t)); }
void JSONWriter::Time(const char* key, const std::optional<Timestamp>& t) {
  if (t) Time(key, *t);
}
// The text is appended unchecked, so it must be one complete JSON value or the whole object
// becomes malformed.
void JSONWriter::Raw(const char* key, std::string_view json) {
  Key(key);
  out_ += json;
}
void JSONWriter::Key(const char* key) {
  if (!first_) out_ += ',';
  first_ = false;
  AppendJSONString(out_, key);
  out_ += ':';
}

void JSONReader::Text(const char* key, std::string& out) {
  if (const json* v = Find(key)) {
    if (!v->is_string()) return Fail(key, "a string");
    out = v->get<std::string>();
  }
}
void JSONReader::Text(const char* key, std::optional<std::string>& out) {
  if (const json* v = Find(key)) {
    if (!v->is_string()) return Fail(key, "a string");
    out = v->get<std::string>();
  }
}
void JSONReader::Int(const char* key, int64_t& out) {
  if (const json* v = Find(key)) {
    // The library counts unsigned values as integers too, and one above INT64_MAX would turn
    // negative in get<int64_t>(), so it is refused first.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
      return Fail(key, "a 64-bit integer");
    }
    out = v->get<int64_t>();
  }
}
void JSONReader::Int(const char* key, std::optional<int64_t>& out) {
  if (Find(key)) {
    int64_t v = 0;
    Int(key, v);
    // `out` is assigned only after a good read, so a wrong type leaves the optional as it was and
    // not set to 0.
    if (!err_) out = v;
  }
}
void JSONReader::Time(const char* key, Timestamp& out) {
  if (const json* v = Find(key)) {
    if (!v->is_string()) return Fail(key, "an RFC 3339 time string");
    auto t = ParseRFC3339(v->get_ref<const std::string&>());
    if (!t) {
      if (!err_) err_ = Wrap(t.error(), std::string("member \"") + key + "\"");
      return;
    }
    out = *t;
  }
}
void JSONReader::Time(const char* key, std::optional<Timestamp>& out) {
  if (Find(key)) {
    Timestamp t;
    Time(key, t);
    if (!err_) out = t;
  }
}
const json* JSONReader::Find(const char* key) const {
  // This check is what makes the first error stop all later reads.
  if (err_) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}
void JSONReader::Fail(const char* key, const char* what) {
  if (!err_) err_ = Error(std::string("member \"") + key + "\" is not " + what);
}

}  // namespace mirn::base
