/*
 * Pins down how tolerant the plan and coupon readers are, and the coupon arithmetic with its
 * description. Most checks are tables of input and expected result, with the failing input printed
 * beside a mismatch.
 */
#include "app/models/plan_detail.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/models/safe_type_converter.h"

namespace app::models {
namespace {

using Json = nlohmann::ordered_json;

TEST(PlanDetailRecordTest, ReadsTolerantlyAndFallsBack) {
  // Each value has a type other than the obvious one: the id is a text, the name a number, renew a
  // boolean. The unlisted "content" key must not disturb the read.
  auto p = PlanDetail::fromJson(Json::parse(
      R"({"id": "3", "transfer_enable": 100.7, "name": 42, "renew": true, "month_price": "0x10",
          "year_price": "12.5", "reset_price": 500, "content": "ignored", "device_limit": null})"));
  EXPECT_EQ(p.id, 3);
  EXPECT_EQ(p.transferEnable, 100);
  EXPECT_EQ(p.name, "42");
  EXPECT_EQ(p.renew, 1);
  EXPECT_EQ(p.monthPrice, 16);
  // A text with a fraction is refused and leaves the price null, while the plain number 100.7
  // above is cut to 100.
  EXPECT_EQ(p.yearPrice, std::nullopt);
  EXPECT_EQ(p.resetPrice, 500);
  EXPECT_EQ(p.deviceLimit, std::nullopt);

  for (const char* bad : {"[1, 2]", "null", "\"plan\""}) {
    auto f = PlanDetail::fromJson(Json::parse(bad));
    EXPECT_EQ(f, PlanDetail::fallback()) << bad;
    EXPECT_EQ(f.name, "解析失败");
  }
  EXPECT_EQ(PlanDetail::fromJson(Json::object()).name, "") << "an empty object reads, with an empty name";
}

TEST(PlanDetailRecordTest, SafeIntConversionTable) {
  // Numbers are cut towards zero, so -7.9 gives -7 and not -8. Texts may carry spaces, a sign or a
  // hex prefix, but no fraction.
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cases = {
      {R"("42")", 42}, {R"("0x10")", 16}, {R"(" -7 ")", -7}, {R"("12.5")", std::nullopt},
      {R"({"a": 1})", std::nullopt}, {"[1]", std::nullopt}, {"null", std::nullopt},
      {"7.9", 7}, {"-7.9", -7}, {"true", 1}, {"false", 0}, {"9", 9},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(safeIntConversion(Json::parse(json)), want) << json;
}

TEST(CouponTest, DiscountsAndDescriptions) {
  struct Case {
    int type;
    int value;
    std::int64_t price;
    std::int64_t want;
    std::string description;
  };
  // Covers rounding (half of 999 is 500), the stop at 0 when the discount exceeds the price, and
  // types other than 1 and 2, which keep even a price of -5.
  const std::vector<Case> cases = {
      {2, 20, 1000, 800, "80折"}, {2, 50, 999, 500, "50折"}, {2, 150, 1000, 0, "-50折"},
      {1, 1500, 1000, 0, "-¥15.00"}, {1, 500, 1000, 500, "-¥5.00"},
      {0, 20, 1000, 1000, ""}, {3, 20, 1000, 1000, ""}, {3, 2000, -5, -5, ""},
  };
  for (const auto& c : cases) {
    Coupon coupon{"C", "n", c.type, c.value};
    EXPECT_EQ(coupon.calculateDiscountedPrice(c.price), c.want) << c.type << "/" << c.value << " on " << c.price;
    EXPECT_EQ(coupon.getDiscountDescription("¥"), c.description) << c.type << "/" << c.value;
  }
}

TEST(CouponTest, Reader) {
  auto c = Coupon::fromJson(Json::parse(R"({"code": "SAVE10", "name": 7, "type": "2", "value": 10.0, "limit_plan_ids": ["1"]})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Coupon{"SAVE10", "7", 2, 10}));
  // Missing keys are no failure: they leave the empty texts and zeros of a default coupon.
  EXPECT_EQ(*Coupon::fromJson(Json::object()), Coupon{});
  EXPECT_FALSE(Coupon::fromJson(Json::parse(R"({"limit_plan_ids": "1"})")));
  EXPECT_FALSE(Coupon::fromJson(Json::array()));
}

}  // namespace
}  // namespace app::models
