/*
 * Turns loosely typed JSON values into optional C++ strings, integers and objects, giving none for
 * a value that has no fitting form. Integer conversion picks a path by the JSON kind, then
 * truncates a real number or parses a text, and a result outside the signed 64-bit range becomes
 * none. The wrappers after it differ in whether booleans count and whether none becomes 0. Nothing
 * is kept between calls except one constant null that member lookup hands out by reference.
 */
#include "app/models/safe_type_converter.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <limits>

#include "app/models/json_codec.h"

namespace app::models {
namespace {

std::optional<std::int64_t> truncated(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  // 2^63 is exact as a double while the largest int64 is not, so the upper bound is strict; a cast
  // from beyond this range would be undefined.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// An integer text: optional blanks around, optional sign, decimal or "0x" hexadecimal.
std::optional<std::int64_t> parseInt(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : s) {
    int digit;
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    // Checked after each digit, so value never passes 2^63 before the next multiplication and
    // cannot overflow 128 bits; the extra 1 leaves room for the lowest negative number.
    if (value > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  }
  if (!negative && value > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(value)) : static_cast<std::int64_t>(value);
}

}  // namespace

namespace SafeTypeConverter {

std::optional<std::string> safeToString(const nlohmann::ordered_json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return codec::realText(v.get<double>());
  return v.dump();
}

std::optional<std::int64_t> safeToInt(const nlohmann::ordered_json& v) {
  // Must precede the integer test, which is also true for unsigned values: 2^63 and above gives
  // none instead of wrapping.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return truncated(v.get<double>());
  if (v.is_string()) return parseInt(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> safeToMap(const nlohmann::ordered_json& v) {
  if (v.is_object()) return v;
  return std::nullopt;
}

}  // namespace SafeTypeConverter

std::int64_t accountIntConversion(const nlohmann::ordered_json& v) { return SafeTypeConverter::safeToInt(v).value_or(0); }

std::optional<std::int64_t> safeIntConversion(const nlohmann::ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return SafeTypeConverter::safeToInt(v);
}

std::int64_t requiredIntConversion(const nlohmann::ordered_json& v) { return safeIntConversion(v).value_or(0); }

const nlohmann::ordered_json& jsonMember(const nlohmann::ordered_json& j, const char* key) {
  // Static, so the reference returned for a missing key outlives the call; a found member's
  // reference lives only as long as j.
  static const nlohmann::ordered_json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::int64_t flagConversion(const nlohmann::ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Texts fall through to 0 here, so "1" gives 0, unlike in safeIntConversion.
  if (v.is_number()) return SafeTypeConverter::safeToInt(v).value_or(0);
  return 0;
}

}  // namespace app::models
