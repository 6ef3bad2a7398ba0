#pragma once

// A plan of the panel's plan list ("/user/plan/fetch"); prices in hundredths,
// a null price meaning that period is not offered.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_error.h"

namespace app::models {

struct Plan {
  std::int64_t id = 0;
  std::int64_t groupId = 0;
  std::optional<std::int64_t> transferEnable;  // GB; null or 0 is unlimited
  std::optional<std::int64_t> deviceLimit;
  std::string name = "未知套餐";
  std::optional<std::int64_t> speedLimit;
  std::int64_t show = 0;  // 0 or 1
  std::optional<std::int64_t> sort;
  std::int64_t renew = 0;  // 0 or 1
  std::optional<std::string> content;
  std::optional<std::int64_t> monthPrice;
  std::optional<std::int64_t> quarterPrice;
  std::optional<std::int64_t> halfYearPrice;
  std::optional<std::int64_t> yearPrice;
  std::optional<std::int64_t> twoYearPrice;
  std::optional<std::int64_t> threeYearPrice;
  std::optional<std::int64_t> onetimePrice;
  std::optional<std::int64_t> resetPrice;
  std::optional<std::int64_t> resetTrafficMethod;
  std::optional<std::int64_t> capacityLimit;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;

  /// Fails only when "name" is not a text or "content" neither a text nor null.
  static JsonResult<Plan> fromJson(const nlohmann::ordered_json& json);
  /// "show" and "renew" as booleans.
  nlohmann::ordered_json toJson() const;
};

/// The reply envelope: "data" an array of plans; one bad plan fails the reply.
struct PlanResponse {
  std::vector<Plan> data;

  static JsonResult<PlanResponse> fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
};

}  // namespace app::models
