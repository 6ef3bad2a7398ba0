#pragma once

// What the panel says about one order ("/user/order/detail") and about the
// ways it can be paid ("/user/order/getPaymentMethod"). Both readers are
// tolerant: numbers may come as texts.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_error.h"

namespace app::models {

struct OrderDetail {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> inviteUserId;
  std::optional<std::int64_t> userId;
  std::optional<std::int64_t> planId;
  std::optional<std::int64_t> couponId;
  std::optional<std::int64_t> paymentId;
  std::int64_t type = 0;  // 3: a change of plan
  std::optional<std::string> period;
  std::optional<std::string> tradeNo;
  std::optional<std::string> callbackNo;
  std::int64_t totalAmount = 0;  // cents
  // Absent and 0 differ: the payment page counts a present 0.
  std::optional<std::int64_t> handlingAmount;
  std::optional<std::int64_t> discountAmount;
  std::optional<std::int64_t> surplusAmount;
  std::optional<std::int64_t> refundAmount;
  std::optional<std::int64_t> balanceAmount;
  std::optional<nlohmann::ordered_json> surplusOrderIds;  // a list, items as sent
  std::int64_t status = 0;  // 0 waiting, 1 opening, 2 cancelled, 3 completed, 4 deduction
  std::optional<std::int64_t> commissionStatus;
  std::optional<std::int64_t> commissionBalance;
  std::optional<std::int64_t> actualCommissionBalance;
  std::optional<std::int64_t> paidAt;
  std::optional<std::int64_t> createdAt;
  std::optional<std::int64_t> updatedAt;
  std::optional<nlohmann::ordered_json> plan;  // an object
  std::optional<std::int64_t> tryOutPlanId;
  std::optional<std::string> paymentMethod;
  std::optional<std::string> paymentUrl;

  /// Fails only when "surplus_order_ids" is present and no list, or "plan"
  /// present and no object.
  static JsonResult<OrderDetail> fromJson(const nlohmann::ordered_json& json);
  /// The message key of the status: "waitingPayment", "openingService",
  /// "canceled", "completed", "deduction", else "unknownStatus".
  std::string statusKey() const;
  bool operator==(const OrderDetail&) const = default;
};

struct PaymentMethod {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> payment;
  std::optional<std::string> icon;
  std::optional<std::string> handlingFeeFixed;    // text form of what was sent: cents
  std::optional<std::string> handlingFeePercent;  // text form of what was sent: percent

  /// Never fails.
  static PaymentMethod fromJson(const nlohmann::ordered_json& json);
  bool operator==(const PaymentMethod&) const = default;
};

}  // namespace app::models
