#pragma once

// Lenient conversions of the panel's JSON values: the panel is not strict
// about types, so numbers may come as texts and texts as numbers.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace app::models::SafeTypeConverter {

/// Null gives none; a text itself; any other value its text form (12 "12", 1.5 "1.5", true "true").
std::optional<std::string> safeToString(const nlohmann::ordered_json& v);
/// Null gives none; an integer itself; a real number its integer part; a text
/// parsed as an integer (blanks, a sign and "0x" accepted; "12.5" gives none); else none.
std::optional<std::int64_t> safeToInt(const nlohmann::ordered_json& v);
/// Null gives none; an object itself; anything else none.
std::optional<nlohmann::ordered_json> safeToMap(const nlohmann::ordered_json& v);

}  // namespace app::models::SafeTypeConverter

namespace app::models {

/// The account's integers: as `safeToInt`, but 0 where that gives none.
std::int64_t accountIntConversion(const nlohmann::ordered_json& v);
/// The plan's optional integers (and those of the plan-detail and coupon
/// readers): as `safeToInt`, and true 1, false 0.
std::optional<std::int64_t> safeIntConversion(const nlohmann::ordered_json& v);
/// The plan's required integers: `safeIntConversion`, 0 where that gives none.
std::int64_t requiredIntConversion(const nlohmann::ordered_json& v);
/// The value of `key` in the object `j`, or null when it is absent.
const nlohmann::ordered_json& jsonMember(const nlohmann::ordered_json& j, const char* key);
/// A 0-or-1 flag: true 1, false 0, a number its integer part, anything else 0.
std::int64_t flagConversion(const nlohmann::ordered_json& v);

}  // namespace app::models
