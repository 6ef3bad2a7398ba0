#pragma once

// The account's subscription as the panel's "/user/getSubscribe" reports it.
// Reading is lenient throughout and never fails: a malformed subscription is
// the empty one.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace app::models {
namespace subscribe {

/// The short plan a subscription names (not the plan list's `Plan`).
struct Plan {
  std::int64_t id = 0;
  std::string name = "未知套餐";
  std::optional<std::int64_t> monthPrice;  // hundredths

  static Plan fromJson(const nlohmann::ordered_json& json);
  static Plan empty() { return {}; }
  nlohmann::ordered_json toJson() const;
  bool operator==(const Plan&) const = default;
  /// "Plan(id: 3, name: 7, monthPrice: null)".
  std::string toString() const;
};

}  // namespace subscribe

/// Figures of the subscription: bytes, Unix seconds, days.
struct SubscribeInfo {
  std::optional<std::int64_t> expiredAt;
  std::int64_t u = 0;
  std::int64_t d = 0;
  std::int64_t transferEnable = 0;
  subscribe::Plan plan;
  std::optional<std::string> subscribeUrl;
  std::optional<std::int64_t> resetDay;

  /// Never fails: anything unreadable gives the empty record.
  static SubscribeInfo fromJson(const nlohmann::ordered_json& json);
  static SubscribeInfo empty() { return {}; }
  nlohmann::ordered_json toJson() const;
  /// True when an expiry is set and lies before `nowSeconds` (whole Unix seconds).
  bool isExpired(std::int64_t nowSeconds) const { return expiredAt && *expiredAt < nowSeconds; }
  bool isExpired() const;
};

/// The reply envelope; never fails.
struct SubscribeResponse {
  SubscribeInfo data;

  static SubscribeResponse fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
};

}  // namespace app::models
