#include "core/action.h"

#include "common/value/value.h"

namespace core {

std::string ActionResult::Line() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["method"] = method;
  j["data"] = data;
  j["code"] = code;
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  return line;
}

std::optional<Action> DecodeAction(std::string_view line) {
  // Handlers walk the data recursively: nesting is bounded before parsing.
  if (!zentra::common::value::JSONDepthWithin(line)) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_null()) return Action{};
  if (!j.is_object()) return std::nullopt;
  Action a;
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    a.id = it->get<std::string>();
  }
  if (auto it = j.find("method"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    a.method = it->get<std::string>();
  }
  if (auto it = j.find("data"); it != j.end()) a.data = std::move(*it);
  return a;
}

ActionResult Message(std::string_view type, nlohmann::ordered_json data) {
  nlohmann::ordered_json m;
  m["type"] = type;
  m["data"] = std::move(data);
  return ActionResult{"", "message", std::move(m), 0};
}

}  // namespace core
