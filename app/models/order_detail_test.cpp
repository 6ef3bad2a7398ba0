/*
 * Feeds replies with loosely typed values to the order detail and payment method readers and
 * checks what each value turns into. The cases cover texts for numbers, numbers for texts, and
 * wrong shapes, which fail an order detail but leave a payment method at its defaults.
 */
#include "app/models/order_detail.h"

#include <gtest/gtest.h>

namespace app::models {
namespace {

using Json = nlohmann::ordered_json;

TEST(OrderDetailTest, TolerantValues) {
  auto d = OrderDetail::fromJson(Json::parse(
      R"({"status": "3", "total_amount": 990.0, "discount_amount": 0, "type": true, "trade_no": 2026,
          "handling_amount": "12.50", "plan": null, "surplus_order_ids": [1, "2"]})"));
  ASSERT_TRUE(d) << d.error().toString();
  EXPECT_EQ(d->status, 3);
  // 990.0 is accepted here, while the strict reader of Order refuses a number written that way.
  EXPECT_EQ(d->totalAmount, 990);
  EXPECT_EQ(d->discountAmount, 0) << "a present 0 is kept";
  EXPECT_EQ(d->balanceAmount, std::nullopt);
  EXPECT_EQ(d->handlingAmount, std::nullopt) << "12.50 is no whole number";
  // A boolean is not converted to 1; it yields no value, and the member falls back to 0.
  EXPECT_EQ(d->type, 0);
  EXPECT_EQ(d->tradeNo, "2026");
  EXPECT_EQ(d->plan, std::nullopt);
  EXPECT_EQ(d->surplusOrderIds, Json::parse(R"([1, "2"])"));
  EXPECT_EQ(d->statusKey(), "completed");

  EXPECT_EQ(OrderDetail::fromJson(Json::parse(R"({"total_amount": "12.50"})"))->totalAmount, 0);
  EXPECT_EQ(OrderDetail::fromJson(Json::parse(R"({"status": false})"))->status, 0);
  EXPECT_FALSE(OrderDetail::fromJson(Json::parse(R"({"plan": "x"})")));
  EXPECT_FALSE(OrderDetail::fromJson(Json::parse(R"({"surplus_order_ids": 3})")));
  // Sets the member directly to try one value above the known range 0 to 4 and one below it.
  for (int status : {5, -1}) {
    OrderDetail o;
    o.status = status;
    EXPECT_EQ(o.statusKey(), "unknownStatus");
  }
}

TEST(PaymentMethodTest, NeverFails) {
  auto p = PaymentMethod::fromJson(Json::parse(R"({"id": "7", "handling_fee_percent": 2.5, "handling_fee_fixed": 150})"));
  EXPECT_EQ(p.id, 7);
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.handlingFeePercent, "2.5");
  // Numbers are kept as their text form, so 150 becomes "150" with no scaling.
  EXPECT_EQ(p.handlingFeeFixed, "150");
  EXPECT_EQ(p.icon, std::nullopt);
  EXPECT_EQ(PaymentMethod::fromJson(Json::array()), PaymentMethod{});
}

}  // namespace
}  // namespace app::models
