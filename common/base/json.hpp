// Reading and writing the members of one JSON object the same way
// everywhere: records of the backend (common/types), the session file and
// the discovery document (common/usersession).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.hpp"
#include "common/base/timestamp.hpp"

namespace mirn::base {

// The shape of a JSON text as one pass over its bytes finds it, without
// parsing: how deep its arrays and objects nest, and about how many values
// it holds (one per array, object and comma outside strings). What a tree of it
// would cost grows with both; a text whose shape is past a bound can be
// refused before any tree is built. Nothing is assumed about validity.
struct JSONShape {
  int depth = 0;
  size_t values = 0;
};
JSONShape ScanJSONShape(std::string_view text);

// What is wrong with a JSON text, without quoting any of it: the parser's
// own message shows the bytes it last read, which may be a secret.
// "not valid JSON (at byte N)".
std::string JSONErrorText(const nlohmann::json::exception& e);

// Writes the members of one JSON object, compact, in the order they are
// added; an absent optional member is left out. End() closes the object.
class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out) { out_ += '{'; }
  void Text(const char* key, const std::string& v);
  void Text(const char* key, const std::optional<std::string>& v);
  void Int(const char* key, int64_t v);
  void Int(const char* key, const std::optional<int64_t>& v);
  void Time(const char* key, const Timestamp& t);
  void Time(const char* key, const std::optional<Timestamp>& t);
  // A member whose value is JSON text already.
  void Raw(const char* key, std::string_view json);
  void End() { out_ += '}'; }

 private:
  void Key(const char* key);
  std::string& out_;
  bool first_ = true;
};

// Reads members of one JSON object into fields. An absent member or null
// leaves the field as it is. The first member of the wrong type stops the
// reading and stays as err(): "member \"<key>\" is not a string" (or "a
// 64-bit integer", "an RFC 3339 time string"); a bad time is
// "member \"<key>\": <why>".
class JSONReader {
 public:
  explicit JSONReader(const nlohmann::json& obj) : obj_(obj) {}

  void Text(const char* key, std::string& out);
  void Text(const char* key, std::optional<std::string>& out);
  void Int(const char* key, int64_t& out);
  void Int(const char* key, std::optional<int64_t>& out);
  void Time(const char* key, Timestamp& out);
  void Time(const char* key, std::optional<Timestamp>& out);
  // The member when present and not null, and no member failed before.
  const nlohmann::json* Find(const char* key) const;
  const std::optional<Error>& err() const { return err_; }

 private:
  void Fail(const char* key, const char* what);
  const nlohmann::json& obj_;
  std::optional<Error> err_;
};

}  // namespace mirn::base
