#pragma once

// One plan with all its prices as the plan detail page reads it, and a coupon
// as the panel's coupon check returns it. Both readers never fail: the plan
// falls back to a named placeholder, the coupon to its defaults.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/json_error.h"

namespace app::models {

struct PlanDetail {
  std::int64_t id = 0;
  std::int64_t transferEnable = 0;  // GB
  std::optional<std::int64_t> deviceLimit;
  std::string name;
  std::int64_t renew = 0;  // the reset package needs 1
  std::optional<std::int64_t> monthPrice;
  std::optional<std::int64_t> quarterPrice;
  std::optional<std::int64_t> halfYearPrice;
  std::optional<std::int64_t> yearPrice;
  std::optional<std::int64_t> twoYearPrice;
  std::optional<std::int64_t> threeYearPrice;
  std::optional<std::int64_t> onetimePrice;
  std::optional<std::int64_t> resetPrice;

  /// The record shown when the panel's plan cannot be read.
  static PlanDetail fallback();
  /// Never fails: anything unreadable gives `fallback()`.
  static PlanDetail fromJson(const nlohmann::ordered_json& json);
  bool operator==(const PlanDetail&) const = default;
};

struct Coupon {
  std::string code;
  std::string name;
  std::int64_t type = 0;   // 1 an amount off, 2 a percentage off
  std::int64_t value = 0;  // cents for type 1, percent for type 2

  /// Fails when the reply is no object or "limit_plan_ids" is neither null nor a list.
  static JsonResult<Coupon> fromJson(const nlohmann::ordered_json& json);
  /// The price in cents after the coupon; never below 0 for types 1 and 2.
  std::int64_t calculateDiscountedPrice(std::int64_t price) const;
  /// "-¥5.00" for type 1, "80折" for type 2, else empty.
  std::string getDiscountDescription(const std::string& currencySymbol) const;
  bool operator==(const Coupon&) const = default;
};

}  // namespace app::models
