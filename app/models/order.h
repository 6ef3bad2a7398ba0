#pragma once

// An order of the account ("/user/order/fetch"). Its own keys are strict
// (integers must be JSON integers); its plan is read leniently.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_error.h"
#include "app/models/plan.h"

namespace app::models {

struct Order {
  std::optional<std::int64_t> inviteUserId;
  std::int64_t planId = 0;
  std::optional<std::int64_t> couponId;
  std::optional<std::int64_t> paymentId;
  std::int64_t type = 0;
  std::string period;  // one of the plan's price keys
  std::string tradeNo;
  std::optional<std::string> callbackNo;
  std::int64_t totalAmount = 0;  // hundredths
  std::optional<std::int64_t> handlingAmount;
  std::optional<std::int64_t> discountAmount;
  std::optional<std::int64_t> surplusAmount;
  std::optional<std::int64_t> refundAmount;
  std::optional<std::int64_t> balanceAmount;
  std::optional<std::vector<std::int64_t>> surplusOrderIds;
  std::int64_t status = 0;  // 0 waiting, 1 opening, 2 cancelled, 3 completed, 4 deduction
  std::int64_t commissionStatus = 0;
  std::int64_t commissionBalance = 0;
  std::optional<std::int64_t> actualCommissionBalance;
  std::optional<std::int64_t> paidAt;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  Plan plan = defaultPlan();  // kept when the order's own plan cannot be read

  /// Id 0, no traffic (0), named "未知套餐", flags 0, every optional member null.
  static Plan defaultPlan();

  static JsonResult<Order> fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
};

/// The reply envelope: "data" an array of orders; one bad order fails the reply.
struct OrderResponse {
  std::vector<Order> data;

  static JsonResult<OrderResponse> fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
};

}  // namespace app::models
