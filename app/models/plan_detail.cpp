/*
 * Reads a single plan and a coupon from loosely typed JSON and works out what the coupon does to a
 * price. Numbers and texts pass through tolerant converters, so a value of an unexpected type
 * seldom stops a read. A plan that is no object becomes a placeholder record, whereas a coupon of
 * the wrong shape returns an error. Coupon's type then selects the branch in both the price
 * calculation and the description.
 */
#include "app/models/plan_detail.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cmath>

#include "app/models/safe_type_converter.h"

namespace app::models {
namespace {

using nlohmann::ordered_json;

struct PriceKey {
  const char* key;
  std::optional<std::int64_t> PlanDetail::*member;
};

constexpr PriceKey kDetailPrices[] = {
    {"month_price", &PlanDetail::monthPrice},        {"quarter_price", &PlanDetail::quarterPrice},
    {"half_year_price", &PlanDetail::halfYearPrice}, {"year_price", &PlanDetail::yearPrice},
    {"two_year_price", &PlanDetail::twoYearPrice},   {"three_year_price", &PlanDetail::threeYearPrice},
    {"onetime_price", &PlanDetail::onetimePrice},    {"reset_price", &PlanDetail::resetPrice},
};

// Turns a value such as 42 into "42"; where the converter yields no text the result is empty, not
// an error.
std::string anyText(const ordered_json& v) { return SafeTypeConverter::safeToString(v).value_or(""); }

}  // namespace

PlanDetail PlanDetail::fallback() {
  PlanDetail p;
  p.name = "解析失败";
  return p;
}

PlanDetail PlanDetail::fromJson(const ordered_json& j) {
  // An empty object passes this check and gives a plan with an empty name, not the placeholder.
  if (!j.is_object()) return fallback();
  PlanDetail p;
  p.id = requiredIntConversion(jsonMember(j, "id"));
  p.transferEnable = requiredIntConversion(jsonMember(j, "transfer_enable"));
  p.deviceLimit = safeIntConversion(jsonMember(j, "device_limit"));
  p.name = anyText(jsonMember(j, "name"));
  p.renew = requiredIntConversion(jsonMember(j, "renew"));
  for (const auto& k : kDetailPrices) p.*k.member = safeIntConversion(jsonMember(j, k.key));
  return p;
}

JsonResult<Coupon> Coupon::fromJson(const ordered_json& j) {
  if (!j.is_object()) return std::unexpected(JsonError{"", "expected an object"});
  const auto& limits = jsonMember(j, "limit_plan_ids");
  // Only the shape is checked; the list itself is not stored in the coupon.
  if (!limits.is_null() && !limits.is_array()) return std::unexpected(JsonError{"limit_plan_ids", "expected a list"});
  Coupon c;
  c.code = anyText(jsonMember(j, "code"));
  c.name = anyText(jsonMember(j, "name"));
  c.type = requiredIntConversion(jsonMember(j, "type"));
  c.value = requiredIntConversion(jsonMember(j, "value"));
  return c;
}

std::int64_t Coupon::calculateDiscountedPrice(std::int64_t price) const {
  double out;
  if (type == 1) {
    out = static_cast<double>(price) - static_cast<double>(value);
  } else if (type == 2) {
    // Rounds halves away from zero: 999 with value 50 gives 499.5 and so 500.
    out = std::round(static_cast<double>(price) * static_cast<double>(100 - value) / 100.0);
  } else {
    // Returned before the clamp below, so a negative price comes back unchanged for other types.
    return price;
  }
  // Stops a discount larger than the price at 0: 1000 less 1500 is -500, and 150 percent off 1000
  // is -500 too.
  return out < 0 ? 0 : static_cast<std::int64_t>(out);
}

std::string Coupon::getDiscountDescription(const std::string& currencySymbol) const {
  if (type == 1) return fmt::format("-{}{:.2f}", currencySymbol, static_cast<double>(value) / 100.0);
  if (type == 2) return fmt::format("{}折", 100 - value);
  return "";
}

}  // namespace app::models
