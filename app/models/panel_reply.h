#pragma once

// The panel's reply envelope {"data": [...]} for lists of records. Used inside
// this package's sources only.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "app/models/json_error.h"
#include "app/models/safe_type_converter.h"

namespace app::models {

/// Reads "data" as an array of T; the first item that does not read fails the whole reply.
template <class T>
JsonResult<std::vector<T>> readDataList(const nlohmann::ordered_json& json) {
  const auto& data = jsonMember(json, "data");
  if (!data.is_array()) return std::unexpected(JsonError{"data", "expected an array"});
  std::vector<T> out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto item = T::fromJson(data[i]);
    if (!item) {
      auto e = item.error();
      e.path = fmt::format("data[{}]{}{}", i, e.path.empty() ? "" : ".", e.path);
      return std::unexpected(std::move(e));
    }
    out.push_back(std::move(*item));
  }
  return out;
}

/// {"data": [each item's JSON]}.
template <class T>
nlohmann::ordered_json writeDataList(const std::vector<T>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& item : items) list.push_back(item.toJson());
  return {{"data", std::move(list)}};
}

}  // namespace app::models
