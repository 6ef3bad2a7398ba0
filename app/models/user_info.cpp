/*
 * Unwraps the account from the reply's "data" and reads it. Only a missing or wrongly shaped
 * object is an error; an email that does not convert becomes empty text.
 */
#include "app/models/user_info.h"

#include <nlohmann/json.hpp>

#include "app/models/safe_type_converter.h"

namespace app::models {
JsonResult<UserInfo> UserInfo::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) return std::unexpected(JsonError{"", "expected an object"});
  UserInfo u;
  u.email = SafeTypeConverter::safeToString(jsonMember(json, "email")).value_or("");
  u.balance = accountIntConversion(jsonMember(json, "balance"));
  u.commissionBalance = accountIntConversion(jsonMember(json, "commission_balance"));
  return u;
}

JsonResult<UserInfoResponse> UserInfoResponse::fromJson(const nlohmann::ordered_json& json) {
  // A reply that is no object stands in for its own data, so the next check rejects it with the
  // path "data".
  const auto& data = json.is_object() ? jsonMember(json, "data") : json;
  if (!data.is_object()) return std::unexpected(JsonError{"data", "expected an object"});
  auto u = UserInfo::fromJson(data);
  if (!u) return std::unexpected(u.error());
  return UserInfoResponse{std::move(*u)};
}

}  // namespace app::models
