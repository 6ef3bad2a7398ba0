// The panel's account, subscription, plan and order replies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/order.h"
#include "app/models/plan.h"
#include "app/models/safe_type_converter.h"
#include "app/models/subscribe_info.h"
#include "app/models/user_info.h"
#include "app/testing/json.h"

namespace app::models {
namespace {

using nlohmann::ordered_json;
using ::app::testing::J;

TEST(SafeTypeConverterTest, Conversions) {
  using namespace SafeTypeConverter;
  // The two converters differ only on booleans: safeToInt gives nothing for true and false,
  // safeIntConversion gives 1 and 0. Fractions are cut toward zero when sent as numbers, so -3.9
  // gives -3, but the text "12.5" gives nothing. Texts may have spaces around them or a 0x prefix,
  // and one too large for 64 bits gives nothing.
  struct IntCase {
    const char* json;
    std::optional<std::int64_t> safe;  // safeToInt
    std::optional<std::int64_t> plan;  // safeIntConversion
  } ints[] = {
      {"null", std::nullopt, std::nullopt}, {"12", 12, 12},          {"-3.9", -3, -3},
      {"true", std::nullopt, 1},           {"false", std::nullopt, 0}, {R"(" 42 ")", 42, 42},
      {R"("-7")", -7, -7},                 {R"("0x1f")", 31, 31},     {R"("12.5")", std::nullopt, std::nullopt},
      {R"("abc")", std::nullopt, std::nullopt}, {"[1]", std::nullopt, std::nullopt},
      {R"("99999999999999999999")", std::nullopt, std::nullopt},
  };
  for (const auto& c : ints) {
    EXPECT_EQ(safeToInt(J(c.json)), c.safe) << c.json;
    EXPECT_EQ(safeIntConversion(J(c.json)), c.plan) << c.json;
    // The required form follows safeIntConversion, with 0 where that gives nothing.
    EXPECT_EQ(requiredIntConversion(J(c.json)), c.plan.value_or(0)) << c.json;
  }
  EXPECT_EQ(safeToString(J("12")), "12");
  EXPECT_EQ(safeToString(J("1.5")), "1.5");
  EXPECT_EQ(safeToString(J("true")), "true");
  EXPECT_EQ(safeToString(J("null")), std::nullopt);
  EXPECT_TRUE(safeToMap(J(R"({"a":1})")));
  EXPECT_FALSE(safeToMap(J("[]")));
  // A flag ignores text, so "1" gives 0, while the boolean true and the number 1.7 both give 1.
  EXPECT_EQ(flagConversion(J(R"("1")")), 0);
  EXPECT_EQ(flagConversion(J("true")), 1);
  EXPECT_EQ(flagConversion(J("1.7")), 1);
}

TEST(UserInfoTest, LenientValues) {
  auto r = UserInfoResponse::fromJson(J(R"({"data":{"email":42,"balance":"12.5","commission_balance":300.7}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data.email, "42");
  // The text "12.5" is no whole number and gives 0, whereas the number 300.7 is cut to 300.
  EXPECT_EQ(r->data.balance, 0);
  EXPECT_EQ(r->data.commissionBalance, 300);
  EXPECT_EQ(UserInfoResponse::fromJson(J(R"({"data":{}})")).value().data.email, "");
  // Lenient values do not extend to the envelope: "data" has to be present and an object, though
  // it may be empty as in the line before.
  EXPECT_FALSE(UserInfoResponse::fromJson(J(R"({"message":"expired"})")));
  EXPECT_FALSE(UserInfoResponse::fromJson(J(R"({"data":[]})")));
}

TEST(SubscribeInfoTest, TheLenientExample) {
  // This reader returns the record itself and not a result, so there is no success to check before
  // the members are used.
  auto r = SubscribeResponse::fromJson(J(R"({"data": {"expired_at": "1700000000", "u": 1.9, "d": null,
      "transfer_enable": "abc", "plan": {"id": "3", "name": 7}}})"));
  EXPECT_EQ(r.data.expiredAt, 1700000000);
  EXPECT_EQ(r.data.u, 1);
  EXPECT_EQ(r.data.d, 0);
  EXPECT_EQ(r.data.transferEnable, 0);
  EXPECT_EQ(r.data.plan, (subscribe::Plan{3, "7", std::nullopt}));
  EXPECT_EQ(r.data.plan.toString(), "Plan(id: 3, name: 7, monthPrice: null)");
  // The name sent as the number 7 is written back as text, and the price that was not sent appears
  // as null.
  EXPECT_EQ(r.toJson()["data"]["plan"].dump(), R"({"id":3,"name":"7","month_price":null})");
}

TEST(SubscribeInfoTest, EmptyAndExpiry) {
  // Four ways to carry no usable subscription: an empty list, null, no key, and an object whose
  // plan is a number. All must end in the same placeholder plan.
  for (const char* body : {R"({"data": []})", R"({"data": null})", "{}", R"({"data": {"plan": 5}})"}) {
    const auto s = SubscribeResponse::fromJson(J(body)).data;
    EXPECT_FALSE(s.expiredAt) << body;
    EXPECT_EQ(s.plan, subscribe::Plan::empty()) << body;
    EXPECT_EQ(s.plan.name, "未知套餐");
    // With no expiry time there is nothing to compare, so the subscription does not count as
    // expired.
    EXPECT_FALSE(s.isExpired());
  }
  EXPECT_EQ(SubscribeInfo::empty().toJson().dump(),
            R"({"expired_at":null,"u":0,"d":0,"transfer_enable":0,"plan":{"id":0,"name":"未知套餐","month_price":null},)"
            R"("subscribe_url":null,"reset_day":null})");
  SubscribeInfo s;
  s.expiredAt = 1000;
  EXPECT_TRUE(s.isExpired(1001));
  // The comparison is strict: at 1000, the very moment of expiry, it is still valid, and at 1001
  // it is expired.
  EXPECT_FALSE(s.isExpired(1000));
}

TEST(PlanTest, ReadingAndWriting) {
  auto p = Plan::fromJson(J(R"({"id":"abc","name":"Pro","show":true,"renew":"1","month_price":"1500",
      "year_price":"abc","content":null,"created_at":1.5})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, 0);
  EXPECT_EQ(p->show, 1);
  // `renew` is a flag, so the text "1" gives 0, but the price read from the text "1500" is 1500.
  // Flags and prices follow different conversions.
  EXPECT_EQ(p->renew, 0);
  EXPECT_EQ(p->monthPrice, 1500);
  EXPECT_FALSE(p->yearPrice);
  EXPECT_EQ(p->createdAt, 1);
  const auto j = p->toJson();
  // Flags are held as integers and written as booleans, so 1 goes out as true and 0 as false.
  EXPECT_EQ(j["show"], true);
  EXPECT_EQ(j["renew"], false);
  // Counts the written keys, including those not sent, so a key added to or dropped from the
  // output shows up here.
  EXPECT_EQ(j.size(), 22u);
  // The name is required, and `content` must be text when it is not null; these fail a plan, while
  // a bad id only becomes 0.
  EXPECT_FALSE(Plan::fromJson(J(R"({"id":1})")));
  EXPECT_FALSE(Plan::fromJson(J(R"({"name":"a","content":5})")));
  EXPECT_TRUE(PlanResponse::fromJson(J(R"({"data":[{"name":"a"},{"name":"b"}]})")));
  auto bad = PlanResponse::fromJson(J(R"({"data":[{"name":"a"},{"id":2}]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().path, "data[1].name");
}

TEST(OrderTest, StrictOwnKeysLenientPlan) {
  auto o = Order::fromJson(J(R"({"trade_no":"T1","period":"month_price","total_amount":1500,"status":3,
      "surplus_order_ids":[1,2],"plan":{"id":5}})"));
  ASSERT_TRUE(o) << o.error().toString();
  EXPECT_EQ(o->plan.name, "未知套餐");
  // The plan sent has id 5 but no name, so it is replaced whole and none of its values survive.
  EXPECT_EQ(o->plan.id, 0);
  EXPECT_EQ(o->plan.transferEnable, 0);
  EXPECT_EQ(o->surplusOrderIds, (std::vector<std::int64_t>{1, 2}));
  auto named = Order::fromJson(J(R"({"plan":{"id":5,"name":"Pro"}})"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->plan.name, "Pro");
  // Each input breaks one own key: a real number for an integer, text for an integer, a number for
  // a text, a fraction inside the list, and text for an optional integer.
  for (const char* bad : {R"({"total_amount":10.0})", R"({"status":"1"})", R"({"trade_no":5})",
                          R"({"surplus_order_ids":[1.5]})", R"({"paid_at":"x"})"}) {
    EXPECT_FALSE(Order::fromJson(J(bad))) << bad;
  }
  // The first order is fine, yet the real number 1.0 in the second fails the whole reply.
  EXPECT_FALSE(OrderResponse::fromJson(J(R"({"data":[{},{"total_amount":1.0}]})")));
  auto r = OrderResponse::fromJson(J(R"({"data":[{},{}]})"));
  ASSERT_TRUE(r);
  // An empty object is a valid order because its members have defaults, and the placeholder plan
  // is written out like a real one.
  EXPECT_EQ(r->toJson()["data"][0]["plan"]["name"], "未知套餐");
}

}  // namespace
}  // namespace app::models
