/*
 * Reads and writes account orders through one table that ties JSON keys to members. The order's
 * own integers go through strict readers that refuse anything but a JSON integer, while the nested
 * plan goes through a reader that falls back to a placeholder. OrderResponse applies the order
 * reader to the items of "data" in turn and stops at the first failure, adding the item's index to
 * the error path.
 */
#include "app/models/order.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/models/json_codec.h"
#include "app/models/safe_type_converter.h"

namespace app::models {
namespace {

using codec::field;
using codec::Json;

// JSON integers only: a real number or a text fails the order.
std::int64_t strictInt(const Json& j) {
  // The value 1500 passes and 10.0 does not, although it is whole: the parser stores a number
  // written with a decimal point as floating point.
  if (!j.is_number_integer()) codec::failType("an integer", j);
  return codec::Codec<std::int64_t>::read(j);
}
// Gives the optional type the member needs but does not itself produce an empty value; a null
// reaching it is refused like any other non-integer.
std::optional<std::int64_t> strictOptionalInt(const Json& j) { return strictInt(j); }
// One bad item fails the list, so `[1.5]` is refused instead of being cut to 1.
std::optional<std::vector<std::int64_t>> strictIntList(const Json& j) {
  if (!j.is_array()) codec::failType("an array", j);
  std::vector<std::int64_t> out;
  for (const auto& x : j) out.push_back(strictInt(x));
  return out;
}
// The fallback replaces the plan as a whole. With `{"id":5}` the missing name makes Plan::fromJson
// fail, and the order gets id 0, not 5.
Plan lenientPlan(const Json& j) {
  Plan fallback = Order::defaultPlan();
  if (!j.is_object()) return fallback;
  auto p = Plan::fromJson(j);
  return p ? *p : fallback;
}
Json writePlan(const Plan& p) { return p.toJson(); }

// The reader must return exactly the member's type M, which is why optional members are paired
// with strictOptionalInt and plain ones with strictInt.
template <class M>
constexpr codec::Field<Order, M> with(std::string_view key, M Order::*m, M (*read)(const Json&)) {
  return {key, key, m, false, read};
}
using I = std::int64_t;
using OI = std::optional<std::int64_t>;

// Reading and writing both use this table, so a new member of Order needs a row here or it is
// neither filled nor sent. The three text members use the codec's own readers.
const auto kOrder = codec::table<Order>(
    "Order", with<OI>("invite_user_id", &Order::inviteUserId, strictOptionalInt),
    with<I>("plan_id", &Order::planId, strictInt), with<OI>("coupon_id", &Order::couponId, strictOptionalInt),
    with<OI>("payment_id", &Order::paymentId, strictOptionalInt), with<I>("type", &Order::type, strictInt),
    field("period", &Order::period), field("trade_no", &Order::tradeNo), field("callback_no", &Order::callbackNo),
    with<I>("total_amount", &Order::totalAmount, strictInt),
    with<OI>("handling_amount", &Order::handlingAmount, strictOptionalInt),
    with<OI>("discount_amount", &Order::discountAmount, strictOptionalInt),
    with<OI>("surplus_amount", &Order::surplusAmount, strictOptionalInt),
    with<OI>("refund_amount", &Order::refundAmount, strictOptionalInt),
    with<OI>("balance_amount", &Order::balanceAmount, strictOptionalInt),
    with<std::optional<std::vector<I>>>("surplus_order_ids", &Order::surplusOrderIds, strictIntList),
    with<I>("status", &Order::status, strictInt),
    with<I>("commission_status", &Order::commissionStatus, strictInt),
    with<I>("commission_balance", &Order::commissionBalance, strictInt),
    with<OI>("actual_commission_balance", &Order::actualCommissionBalance, strictOptionalInt),
    with<OI>("paid_at", &Order::paidAt, strictOptionalInt), with<I>("created_at", &Order::createdAt, strictInt),
    with<I>("updated_at", &Order::updatedAt, strictInt),
    codec::Field<Order, Plan>{"plan", "plan", &Order::plan, false, lenientPlan, writePlan});

}  // namespace

// Serves both as the initial value of Order::plan and as the fallback of lenientPlan, so an absent
// plan and an unreadable one look the same.
Plan Order::defaultPlan() {
  Plan p;
  p.transferEnable = 0;
  return p;
}

JsonResult<Order> Order::fromJson(const nlohmann::ordered_json& json) {
  return codec::tryRead<Order>([&] { return codec::readRecord<Order>(json, kOrder); });
}

nlohmann::ordered_json Order::toJson() const { return codec::writeRecord(*this, kOrder); }

JsonResult<OrderResponse> OrderResponse::fromJson(const nlohmann::ordered_json& json) {
  const auto& data = jsonMember(json, "data");
  if (!data.is_array()) return std::unexpected(JsonError{"data", "expected an array"});
  OrderResponse r;
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto o = Order::fromJson(data[i]);
    if (!o) {
      auto e = o.error();
      // The dot is added only when the inner path has text: item 1 failing at `total_amount` gives
      // `data[1].total_amount`, and an item failing as a whole gives `data[1]`.
      e.path = fmt::format("data[{}]{}{}", i, e.path.empty() ? "" : ".", e.path);
      return std::unexpected(std::move(e));
    }
    r.data.push_back(std::move(*o));
  }
  return r;
}

nlohmann::ordered_json OrderResponse::toJson() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& o : data) list.push_back(o.toJson());
  // The inner braces form a key and value pair, which the JSON library turns into an object with
  // one member.
  return {{"data", std::move(list)}};
}

}  // namespace app::models
