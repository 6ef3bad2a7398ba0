/*
 * Turns a JSON configuration value into texts. Array elements go through the recursive formatter,
 * so a nested list or map becomes one text.
 */
#include "common/utils/to_string_slice.h"

#include <nlohmann/json.hpp>

namespace zentra::common::utils {

std::string DefaultValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      // Taken raw, since dump would add quotes and escapes.
      return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += DefaultValueText(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // keys sorted, as maps print
        if (!first) out += ' ';
        first = false;
        // Nested values recurse: {"b":[1,2],"a":"x"} gives map[a:x b:[1 2]].
        out += k + ":" + DefaultValueText(e);
      }
      return out + "]";
    }
    // Numbers and booleans print as JSON writes them, such as 1 or true.
    default:
      return v.dump();
  }
}

Result<std::vector<std::string>> ToStringSlice(const nlohmann::json& value) {
  // A string is not split: "a,b" stays one element.
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  if (!value.is_array()) return Fail(Error("value format error, must be string or array"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& e : value) out.push_back(DefaultValueText(e));
  return out;
}

}  // namespace zentra::common::utils
