#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>

namespace app::models {

/// Why a JSON document did not read as a record: the message of the value that
/// failed, and where it sits ("profiles[2].autoUpdateDuration").
struct JsonError {
  std::string path;
  std::string message;

  /// "path: message", or the message alone at the top level.
  std::string toString() const { return path.empty() ? message : path + ": " + message; }
  bool operator==(const JsonError&) const = default;
};

/// The result of reading a record of type T from JSON.
template <class T>
using JsonResult = std::expected<T, JsonError>;

}  // namespace app::models

/// Declares the members every record has: the strict reader, the writer (all
/// keys in declaration order), the hash (equal records hash alike), the text
/// form "Type(field: value, ...)" and value equality.
#define APP_MODELS_RECORD(T)                                              \
  static ::app::models::JsonResult<T> fromJson(const nlohmann::ordered_json& json); \
  nlohmann::ordered_json toJson() const;                                  \
  std::size_t hash() const;                                               \
  std::string toString() const;                                           \
  bool operator==(const T&) const = default
