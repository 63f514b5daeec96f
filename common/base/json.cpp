#include "common/base/json.hpp"

namespace mirn::base {

Status ReadJSONText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("member \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

}  // namespace mirn::base
