#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>

namespace app::common {

/// Any JSON value kept as read, compared by deep value: arrays in order,
/// objects by their pairs in any order, a number and a text never equal.
class JsonValue {
 public:
  /// JSON null.
  JsonValue();
  explicit JsonValue(const nlohmann::ordered_json& value);

  /// The value as read, keys in their original order.
  nlohmann::ordered_json value() const;
  bool isNull() const;
  /// The compact JSON text with object keys sorted; equal values give equal texts.
  const std::string& canonical() const { return canonical_; }

  bool operator==(const JsonValue& other) const { return canonical_ == other.canonical_; }

 private:
  std::string text_;       // compact text in the original key order
  std::string canonical_;  // compact text with sorted keys
};

}  // namespace app::common
