/*
 * Reads the reply that lists invite codes into plain structs, with two degrees of strictness. The
 * response reader demands both lists and stops at the first bad item, returning an error whose
 * path names it. The reader of a single code tolerates odd values and falls back to defaults. Both
 * rely on `decimal` for numbers that arrive as text.
 */
#include "app/models/invite_code.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "app/common/base/shown_text.h"
#include "app/models/safe_type_converter.h"

namespace app::models {
namespace {

using Json = nlohmann::ordered_json;

/// A whole decimal number, with an optional sign and nothing else.
std::optional<std::int64_t> decimal(const std::string& t) {
  // Counts a leading sign, so that an empty text and a lone "+" or "-" are turned away before
  // parsing.
  std::size_t from = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (from == t.size()) return std::nullopt;
  std::int64_t v = 0;
  // `std::from_chars` takes a minus but no plus, so a plus is stepped over: "+7" is parsed as "7".
  const char* begin = t.data() + (t[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, t.data() + t.size(), v);
  // Parsing stops at the first non-digit, so "12a" ends early and is refused; a number too big for
  // 64 bits sets `ec`.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

InviteCode InviteCode::fromJson(const Json& json) {
  InviteCode c;
  c.code = SafeTypeConverter::safeToString(jsonMember(json, "code")).value_or("");
  const Json& at = jsonMember(json, "created_at");
  // A real number, null, list or object matches no branch and leaves the default 0.
  if (at.is_number_integer()) c.createdAt = at.get<std::int64_t>();
  else if (at.is_string()) c.createdAt = decimal(at.get<std::string>()).value_or(0);
  else if (at.is_boolean()) c.createdAt = at.get<bool>() ? 1 : 0;
  return c;
}

JsonResult<InviteCodeResponse> InviteCodeResponse::fromJson(const Json& json) {
  const Json& codes = jsonMember(json, "codes");
  const Json& stat = jsonMember(json, "stat");
  // Both shapes are checked before any item is read, so a missing "stat" is reported ahead of a
  // bad code.
  if (!codes.is_array()) return std::unexpected(JsonError{"codes", "expected a list"});
  if (!stat.is_array()) return std::unexpected(JsonError{"stat", "expected a list"});
  InviteCodeResponse r;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (!codes[i].is_object()) return std::unexpected(JsonError{"codes[" + std::to_string(i) + "]", "expected an object"});
    r.codes.push_back(InviteCode::fromJson(codes[i]));
  }
  for (std::size_t i = 0; i < stat.size(); ++i) {
    // An item without a text form becomes "null", which `decimal` refuses, so it fails instead of
    // counting as 0.
    const std::string text = SafeTypeConverter::safeToString(stat[i]).value_or("null");
    auto v = decimal(text);
    if (!v) {
      return std::unexpected(
          // The item is quoted as a view shows it: a figure of megabytes stays a short message.
          JsonError{"stat[" + std::to_string(i) + "]",
                    std::string(kFormatException) + "Invalid radix-10 number: " + common::shownText(text)});
    }
    r.stat.push_back(*v);
  }
  return r;
}

}  // namespace app::models
