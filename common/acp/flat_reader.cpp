#include "common/acp/flat_reader.hpp"

#include <nlohmann/json.hpp>
#include <optional>

namespace mirn::acp {

namespace {

using nlohmann::json;

// The Go type named in a type error, for a target.
const char* WantName(const FlatMember& m) {
  switch (m.into.index()) {
    case 0: return "string";
    case 1: return "bool";
    case 2: return "int64";
    default: return "float64";
  }
}

// A member's last value, or the type it had when that was the wrong one.
struct Seen {
  enum { Absent, Value, WrongType } state = Absent;
  bool given = false;  // its key was seen (also with a null value)
  const char* got = "";
  std::string text;
  bool flag = false;
  int64_t integer = 0;
  double number = 0;
};

// The SAX handler: tracks the depth, and at depth 1 the member it is in.
class Handler {
 public:
  Handler(const std::vector<FlatMember>& members, std::vector<Seen>& seen) : members_(members), seen_(seen) {}

  bool tooDeep() const { return too_deep_; }
  // The type of the document when it is neither an object nor null.
  const char* topType() const { return top_type_; }

  bool null() {
    return scalar(
        "null", [](Seen&) { return false; }, true);
  }
  bool boolean(bool v) {
    return scalar("bool", [&](Seen& s) {
      if (members_[current_].into.index() != 1) return false;
      s.flag = v;
      return true;
    });
  }
  bool number_integer(json::number_integer_t v) { return integer(v, double(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return integer(int64_t(v), double(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) {
    return scalar("number", [&](Seen& s) {
      if (members_[current_].into.index() != 3) return false;
      s.number = v;
      return true;
    });
  }
  bool string(json::string_t& v) {
    return scalar("string", [&](Seen& s) {
      if (members_[current_].into.index() != 0) return false;
      s.text = std::move(v);
      return true;
    });
  }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open("object"); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open("array"); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ != 1) return true;
    current_ = npos;
    for (size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].key == k) current_ = i;
    }
    if (current_ != npos) {
      if (seen_[current_].given && duplicate_.empty()) duplicate_ = members_[current_].key;
      seen_[current_].given = true;
    }
    return true;
  }
  // The first member of ours given twice, or "".
  std::string_view duplicate() const { return duplicate_; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static constexpr size_t npos = size_t(-1);

  // A value at the current depth: the top-level document, a member of the
  // top-level object (read when it is one of ours), or something deeper.
  template <typename Take>
  bool scalar(const char* type, Take take, bool is_null = false) {
    if (depth_ == 0) {
      if (!is_null) top_type_ = type;
      return true;
    }
    if (depth_ != 1 || current_ == npos) return true;
    Seen& s = seen_[current_];
    if (is_null) {
      s = Seen{.given = true};
      return true;
    }
    if (take(s)) {
      s.state = Seen::Value;
    } else {
      s.state = Seen::WrongType;
      s.got = type;
    }
    return true;
  }

  bool integer(int64_t v, double as_double) {
    return scalar("number", [&](Seen& s) {
      const size_t kind = members_[current_].into.index();
      if (kind == 2) {
        s.integer = v;
        return true;
      }
      if (kind == 3) {
        s.number = as_double;
        return true;
      }
      return false;
    });
  }

  bool open(const char* type) {
    if (depth_ == 0 && type[0] == 'a') top_type_ = "array";
    if (depth_ == 1 && current_ != npos) {
      seen_[current_] = Seen{.given = true};
      seen_[current_].state = Seen::WrongType;
      seen_[current_].got = type;
    }
    if (++depth_ > kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  const std::vector<FlatMember>& members_;
  std::vector<Seen>& seen_;
  int depth_ = 0;
  size_t current_ = npos;
  bool too_deep_ = false;
  const char* top_type_ = nullptr;
  std::string_view duplicate_;
};

// Puts what was read into the targets; the first member of the wrong type
// (in the order given) is the error.
base::Status Apply(const std::vector<FlatMember>& members, std::vector<Seen>& seen) {
  std::optional<base::Error> first_wrong;
  for (size_t i = 0; i < members.size(); ++i) {
    Seen& s = seen[i];
    if (s.state == Seen::WrongType) {
      if (!first_wrong) {
        first_wrong = base::Error(std::string("json: cannot unmarshal ") + s.got + " into field \"" +
                                  std::string(members[i].key) + "\" of type " + WantName(members[i]));
      }
      continue;
    }
    if (s.state != Seen::Value) continue;
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) *target = std::move(s.text);
          if constexpr (std::is_same_v<T, bool>) *target = s.flag;
          if constexpr (std::is_same_v<T, int64_t>) *target = s.integer;
          if constexpr (std::is_same_v<T, double>) *target = s.number;
        },
        members[i].into);
  }
  if (first_wrong) return base::Fail(*first_wrong);
  return {};
}

}  // namespace

std::string DuplicateMember(std::string_view key) {
  return "json: member \"" + std::string(key) + "\" is given more than once";
}

base::Status ReadFlatObject(std::string_view text, std::string_view record,
                            std::initializer_list<FlatMember> member_list) {
  const std::vector<FlatMember> members(member_list);
  std::vector<Seen> seen(members.size());
  Handler h(members, seen);
  const bool ok = json::sax_parse(text.begin(), text.end(), &h);
  if (h.tooDeep()) {
    // What came before the deep part is still of use (a turn id, say).
    (void)Apply(members, seen);
    return base::Fail("json: nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels");
  }
  if (!ok) return base::Fail("invalid JSON");
  if (h.topType() != nullptr) {
    return base::Fail(std::string("json: cannot unmarshal ") + h.topType() + " into value of type " +
                      std::string(record));
  }
  if (!h.duplicate().empty()) {
    // What the rest says is still of use (the turn id of a prompt to refuse).
    (void)Apply(members, seen);
    return base::Fail(DuplicateMember(h.duplicate()));
  }
  return Apply(members, seen);
}

}  // namespace mirn::acp
