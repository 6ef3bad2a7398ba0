/*
 * Reads a subscription reply leniently and writes it back as JSON. SubscribeResponse takes the
 * "data" map and passes it to SubscribeInfo, which passes "plan" on to subscribe::Plan. A value
 * that does not convert becomes a default or none, and toJson writes none as null, so the written
 * object has the same keys whatever was read.
 */
#include "app/models/subscribe_info.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "app/models/safe_type_converter.h"

namespace app::models {

using nlohmann::ordered_json;
using SafeTypeConverter::safeToInt;
using SafeTypeConverter::safeToMap;
using SafeTypeConverter::safeToString;

namespace {

// Both branches must be ordered_json, since an integer and nullptr have no common type for the
// conditional.
ordered_json intOrNull(const std::optional<std::int64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

namespace subscribe {

Plan Plan::fromJson(const ordered_json& json) {
  Plan p;
  p.id = safeToInt(jsonMember(json, "id")).value_or(0);
  p.name = safeToString(jsonMember(json, "name")).value_or("未知套餐");
  // Kept as none rather than 0, so an absent price stays distinct from a price of 0.
  p.monthPrice = safeToInt(jsonMember(json, "month_price"));
  return p;
}

ordered_json Plan::toJson() const { return {{"id", id}, {"name", name}, {"month_price", intOrNull(monthPrice)}}; }

std::string Plan::toString() const {
  return fmt::format("Plan(id: {}, name: {}, monthPrice: {})", id, name,
                     monthPrice ? std::to_string(*monthPrice) : "null");
}

}  // namespace subscribe

SubscribeInfo SubscribeInfo::fromJson(const ordered_json& json) {
  if (!json.is_object()) return empty();
  // A JSON exception drops the fields read so far: the caller gets the empty record, not a
  // half-filled one.
  try {
    SubscribeInfo s;
    s.expiredAt = safeToInt(jsonMember(json, "expired_at"));
    s.u = safeToInt(jsonMember(json, "u")).value_or(0);
    s.d = safeToInt(jsonMember(json, "d")).value_or(0);
    s.transferEnable = safeToInt(jsonMember(json, "transfer_enable")).value_or(0);
    // With no usable map the default plan stays: id 0 and the placeholder name.
    if (auto plan = safeToMap(jsonMember(json, "plan"))) s.plan = subscribe::Plan::fromJson(*plan);
    s.subscribeUrl = safeToString(jsonMember(json, "subscribe_url"));
    s.resetDay = safeToInt(jsonMember(json, "reset_day"));
    return s;
  } catch (const nlohmann::json::exception&) {
    return empty();
  }
}

ordered_json SubscribeInfo::toJson() const {
  return {{"expired_at", intOrNull(expiredAt)},
          {"u", u},
          {"d", d},
          {"transfer_enable", transferEnable},
          {"plan", plan.toJson()},
          {"subscribe_url", subscribeUrl ? ordered_json(*subscribeUrl) : ordered_json(nullptr)},
          {"reset_day", intOrNull(resetDay)}};
}

bool SubscribeInfo::isExpired() const {
  // The cast cuts off the fraction. With an expiry of 100, a clock at 100.9 gives 100 < 100, not
  // expired; from 101 on it is.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return isExpired(now.count());
}

SubscribeResponse SubscribeResponse::fromJson(const ordered_json& json) {
  const auto data = safeToMap(jsonMember(json, "data"));
  if (!data) return {};
  return {SubscribeInfo::fromJson(*data)};
}

ordered_json SubscribeResponse::toJson() const { return {{"data", data.toJson()}}; }

}  // namespace app::models
