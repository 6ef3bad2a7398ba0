#pragma once

// The signed-in account as the panel's "/user/info" reports it.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

#include "app/models/json_error.h"

namespace app::models {

/// The account; amounts in hundredths. Reading never fails on its own values.
struct UserInfo {
  std::string email;
  std::int64_t balance = 0;
  std::int64_t commissionBalance = 0;

  static JsonResult<UserInfo> fromJson(const nlohmann::ordered_json& json);
};

/// The reply envelope: "data" must be an object.
struct UserInfoResponse {
  UserInfo data;

  static JsonResult<UserInfoResponse> fromJson(const nlohmann::ordered_json& json);
};

}  // namespace app::models
