/*
 * Checks the formatting functions at the values where their output changes: signs and padding,
 * rounding, thresholds, the seven-day limit and the largest transfer. Most tests walk a table of
 * cases and print the failing input. The suite fixes the language and the time zone once, because
 * badge texts and dates depend on both.
 */
#include "app/account/formats.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "app/common/test_application.h"
#include "app/l10n/app_localizations.h"

namespace app::account {
namespace {

class FormatsTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The expected badge texts are the English ones, and tzset()
  // makes the C library take up the new TZ value.
  static void SetUpTestSuite() {
    common::keepApplication<QGuiApplication>();
    l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

TEST_F(FormatsTest, MoneyAndTraffic) {
  struct Case {
    std::int64_t cents;
    const char* shown;
  };
  // The smallest int64 is included because its magnitude does not fit a signed 64-bit integer.
  for (const Case& c : {Case{1250, "¥12.50"}, Case{0, "¥0.00"}, Case{5, "¥0.05"}, Case{1234, "¥12.34"},
                        Case{-150, "¥-1.50"}, Case{-5, "¥-0.05"},
                        Case{std::numeric_limits<std::int64_t>::min(), "¥-92233720368547758.08"}})
    EXPECT_EQ(money(c.cents, "¥"), QString::fromUtf8(c.shown)) << c.cents;
  EXPECT_EQ(money(1250, "$"), "$12.50");

  struct Bytes {
    std::int64_t bytes;
    const char* shown;
  };
  // 1610612736 is 1.5 * 2^30. Half of 0.01 GB is 5368709.12 bytes, so 5368710 rounds up to 0.01
  // while 5000000 (about 0.0047) rounds down.
  for (const Bytes& b : {Bytes{1610612736, "1.50 GB"}, Bytes{0, "0.00 GB"}, Bytes{107374182400, "100.00 GB"},
                         Bytes{5368710, "0.01 GB"}, Bytes{5000000, "0.00 GB"}})
    EXPECT_EQ(gigabytes(b.bytes), b.shown) << b.bytes;
}

TEST_F(FormatsTest, DatesInTheLocalZone) {
  EXPECT_EQ(dateTime(0), "1970-01-01 08:00");
  // This is 15:46:40 in UTC; eight hours are added and the seconds are dropped, not rounded.
  EXPECT_EQ(dateTime(1765900000), "2025-12-16 23:46");
}

TEST_F(FormatsTest, UsageColourChangesStrictlyAboveEachThreshold) {
  struct Case {
    std::int64_t used, allowance;
    double ratio;
    const char* role;
  };
  // 7/10 and 9/10 give the same doubles as the literals 0.7 and 0.9, so they stay in the lower
  // role. The rows outside the range show the clamp: 30 of 10 gives 1 and -5 of 10 gives 0.
  for (const Case& c : {Case{5, 0, 0, "primary"}, Case{7, 10, 0.7, "primary"}, Case{71, 100, 0.71, "orange"},
                        Case{9, 10, 0.9, "orange"}, Case{91, 100, 0.91, "error"}, Case{30, 10, 1, "error"},
                        Case{-5, 10, 0, "primary"}}) {
    EXPECT_DOUBLE_EQ(usageRatio(c.used, c.allowance), c.ratio) << c.used << "/" << c.allowance;
    EXPECT_EQ(usageRole(usageRatio(c.used, c.allowance)), c.role) << c.used << "/" << c.allowance;
  }
}

TEST_F(FormatsTest, ExpiryBadge) {
  const std::int64_t now = 1765900000;
  // Builds a record that differs from a default one in just the three fields the badge reads; by
  // default it has a plan and a reset day.
  auto sub = [](std::optional<std::int64_t> expiry, std::int64_t planId = 1, std::optional<std::int64_t> reset = 5) {
    models::SubscribeInfo s;
    s.expiredAt = expiry;
    s.plan.id = planId;
    s.resetDay = reset;
    return std::optional(s);
  };
  struct Case {
    const char* what;
    std::optional<models::SubscribeInfo> info;
    ExpiryBadge badge;
  };
  // The badge fields are text, error and showReset, in that order. Seven days after 2025-12-16 is
  // 2025-12-23, and one second less still falls on that date, so only the flags tell the first two
  // cases apart.
  const Case cases[] = {
      {"exactly 7 days ahead is not soon", sub(now + kExpirySoonSeconds), {"2025-12-23", false, true}},
      {"a second less is soon", sub(now + kExpirySoonSeconds - 1), {"2025-12-23", true, false}},
      {"no reset day, no reset line", sub(now + kExpirySoonSeconds, 1, std::nullopt), {"2025-12-23", false, false}},
      {"plan id 0", sub(now + 90 * 86400, 0), {"Please buy a plan", false, true}},
      {"no expiry", sub(std::nullopt), {"Infinite", true, false}},
      {"passed", sub(now - 1), {"Expired!", true, false}},
      {"the empty record", models::SubscribeInfo::empty(), {"Please buy a plan", true, false}},
      {"not loaded", std::nullopt, {"Please buy a plan", true, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(expiryBadge(c.info, now), c.badge) << c.what;
}

TEST_F(FormatsTest, TransferAmounts) {
  struct Case {
    const char* typed;
    AmountProblem problem;
    std::int64_t cents;
  };
  // Checked against a balance of 1050 cents: 10 units are 1000 and pass, 11 are 1100 and do not.
  // 92233720368547759 still parses but is one above the largest count whose cents fit; the longer
  // number does not parse at all.
  const Case cases[] = {
      {"10", AmountProblem::none, 1000},          {" 10 ", AmountProblem::none, 1000},
      {"11", AmountProblem::aboveBalance, 0},     {"0", AmountProblem::notWhole, 0},
      {"-1", AmountProblem::notWhole, 0},         {"1.5", AmountProblem::notWhole, 0},
      {"", AmountProblem::notWhole, 0},           {"abc", AmountProblem::notWhole, 0},
      {"92233720368547759", AmountProblem::notWhole, 0},
      {"99999999999999999999", AmountProblem::notWhole, 0},
  };
  for (const Case& c : cases) {
    // Starts at 0 so that a refused amount shows it was left unwritten.
    std::int64_t cents = 0;
    EXPECT_EQ(checkTransferAmount(c.typed, 1050, &cents), c.problem) << c.typed;
    EXPECT_EQ(cents, c.cents) << c.typed;
  }
  std::int64_t cents = 0;
  EXPECT_EQ(checkTransferAmount("10", 1000, &cents), AmountProblem::none) << "equal to the balance";
  EXPECT_EQ(checkTransferAmount("1", -50, &cents), AmountProblem::aboveBalance);
}

}  // namespace
}  // namespace app::account
