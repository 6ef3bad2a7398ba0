/*
 * Builds an order's details and a payment method from panel replies, converting member by member
 * instead of through a table. A value that cannot be converted becomes an empty optional or a
 * default, so a bad number does not fail the read. Only the shape of the nested list and object,
 * and of the reply itself, can fail OrderDetail; PaymentMethod has no failing path.
 */
#include "app/models/order_detail.h"

#include "app/models/safe_type_converter.h"

namespace app::models {

using SafeTypeConverter::safeToInt;
using SafeTypeConverter::safeToString;
using Json = nlohmann::ordered_json;

JsonResult<OrderDetail> OrderDetail::fromJson(const Json& json) {
  if (!json.is_object()) return std::unexpected(JsonError{"", "expected an object"});
  // Both helpers give nullopt for a value they cannot convert, so the record does not tell a
  // malformed value from an absent one.
  auto i = [&](const char* k) { return safeToInt(jsonMember(json, k)); };
  auto s = [&](const char* k) { return safeToString(jsonMember(json, k)); };
  OrderDetail o;
  o.id = i("id");
  o.inviteUserId = i("invite_user_id");
  o.userId = i("user_id");
  o.planId = i("plan_id");
  o.couponId = i("coupon_id");
  o.paymentId = i("payment_id");
  // The member is a plain integer, so a failed conversion needs a number here. The same holds for
  // the total and the status; a status of false thus reads as 0, which statusKey reports as
  // `waitingPayment`.
  o.type = i("type").value_or(0);
  o.period = s("period");
  o.tradeNo = s("trade_no");
  o.callbackNo = s("callback_no");
  o.totalAmount = i("total_amount").value_or(0);
  o.handlingAmount = i("handling_amount");
  o.discountAmount = i("discount_amount");
  o.surplusAmount = i("surplus_amount");
  o.refundAmount = i("refund_amount");
  o.balanceAmount = i("balance_amount");
  if (const Json& ids = jsonMember(json, "surplus_order_ids"); !ids.is_null()) {
    if (!ids.is_array()) return std::unexpected(JsonError{"surplus_order_ids", "expected a list"});
    // The items are copied unchecked and keep their JSON types, so `[1, "2"]` stays a number and a
    // text.
    o.surplusOrderIds = ids;
  }
  o.status = i("status").value_or(0);
  o.commissionStatus = i("commission_status");
  o.commissionBalance = i("commission_balance");
  o.actualCommissionBalance = i("actual_commission_balance");
  o.paidAt = i("paid_at");
  o.createdAt = i("created_at");
  o.updatedAt = i("updated_at");
  if (const Json& plan = jsonMember(json, "plan"); !plan.is_null()) {
    if (!plan.is_object()) return std::unexpected(JsonError{"plan", "expected an object"});
    o.plan = plan;
  }
  o.tryOutPlanId = i("try_out_plan_id");
  o.paymentMethod = s("payment_method");
  o.paymentUrl = s("payment_url");
  return o;
}

std::string OrderDetail::statusKey() const {
  switch (status) {
    case 0:
      return "waitingPayment";
    case 1:
      return "openingService";
    case 2:
      return "canceled";
    case 3:
      return "completed";
    case 4:
      return "deduction";
    default:
      return "unknownStatus";
  }
}

PaymentMethod PaymentMethod::fromJson(const Json& json) {
  PaymentMethod p;
  // Anything but an object, such as an array, gives the default record with id 0 and an empty
  // name.
  if (!json.is_object()) return p;
  p.id = safeToInt(jsonMember(json, "id")).value_or(0);
  p.name = safeToString(jsonMember(json, "name")).value_or("");
  p.payment = safeToString(jsonMember(json, "payment"));
  p.icon = safeToString(jsonMember(json, "icon"));
  p.handlingFeeFixed = safeToString(jsonMember(json, "handling_fee_fixed"));
  p.handlingFeePercent = safeToString(jsonMember(json, "handling_fee_percent"));
  return p;
}

}  // namespace app::models
