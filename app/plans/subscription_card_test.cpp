/*
 * Checks the subscription card from its pure functions up to its controller. The look is computed
 * from an account and a time passed in, so kNow fixes every expiry case regardless of the real
 * date. The controller reaches its data, pages and clock through hooks that read and write local
 * variables of the test. What one controller stores there decides whether the next one fetches, so
 * the steps of the last test build on each other and can't be reordered.
 */
#include "app/plans/subscription_card.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/common/scheduler.h"
#include "app/plans/plans_fixture.h"
#include "app/testing/event_loop.h"

#include "app/l10n/app_localizations.h"

namespace app::plans {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'800'000'000;  // seconds
constexpr std::int64_t kGb = 1'073'741'824;

// `used` is a fraction of a 100 GB quota, and `expiresIn` counts seconds from kNow, negative for
// the past. With nullopt, expiredAt stays unset, which the card shows as "Infinite". A `planId` of
// 0 means no plan.
models::SubscribeInfo account(double used, std::optional<std::int64_t> expiresIn, std::int64_t planId = 1) {
  models::SubscribeInfo s;
  s.plan.id = planId;
  if (expiresIn) s.expiredAt = kNow + *expiresIn;
  s.transferEnable = 100 * kGb;
  // The product is computed as a double and then truncated: 0.8 * 100 gives 80, so exactly 80 GB
  // count as used.
  s.u = static_cast<std::int64_t>(used * 100 * kGb);
  s.resetDay = 12;
  return s;
}

TEST(SubscriptionCardTest, ButtonChipAndStatus) {
  // The expected texts are English, so the locale is loaded before a look is computed.
  l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  const std::int64_t day = 86400, hour = 3600;
  struct Case {
    const char* what;
    std::optional<models::SubscribeInfo> info;
    QString button;  // "" for no button
    QString action;
    QString chip;    // "date" for a date
    bool chipError;
    bool buttonError;
    QString status;  // "" valid
  };
  // Rows sit on both sides of a limit. 80 % offers the reset and 79.9 % the renewal, yet at 90 %
  // with 3 days left the near expiry wins over the reset. The extra hour in "3 days" shows that
  // the remaining time is cut to whole days. Ten hours before and after expiry share the button
  // text, but only the past one changes the chip to "Expired" and the status to "planExpired".
  const std::vector<Case> cases = {
      {"80 % at 30 days", account(0.8, 30 * day), "Buy Reset Package", "reset", "date", false, false, ""},
      {"79.9 % at 30 days", account(0.799, 30 * day), "Renew Plan", "renew", "date", false, false, ""},
      {"3 days at 90 %", account(0.9, 3 * day + hour), "Remaining 3 days,renew now", "renew", "date", true, true, ""},
      {"10 h ahead", account(0.1, 10 * hour), "Today expired, renew now", "renew", "date", true, true, ""},
      {"10 h past", account(0.1, -10 * hour), "Today expired, renew now", "renew", "Expired", true, true, "planExpired"},
      {"2 days past", account(0.1, -2 * day - hour), "Already expired, renew now", "renew", "Expired", false, true, "planExpired"},
      {"no expiry", account(0.1, std::nullopt), "", "renew", "Infinite", true, false, ""},
      {"no plan", account(0.1, 30 * day, 0), "Buy a plan", "plans", "date", false, false, "noPlan"},
      {"nothing held", std::nullopt, "Buy a plan", "plans", "Infinite", true, false, "noPlan"},
  };
  for (const auto& c : cases) {
    // kNow is in seconds and the look takes milliseconds, hence the factor of 1000.
    const auto l = subscriptionCardLook(c.info, std::chrono::milliseconds(kNow * 1000));
    EXPECT_EQ(l.showButton, !c.button.isEmpty()) << c.what;
    // Text and action count only for a visible button, so the action in the "no expiry" row is not
    // compared.
    if (l.showButton) {
      EXPECT_EQ(l.buttonText, c.button) << c.what;
      EXPECT_EQ(l.buttonAction, c.action) << c.what;
    }
    // Just the length of a date is checked, so a change of its format to another of 10 characters
    // would pass.
    if (c.chip == "date") {
      EXPECT_EQ(l.dateText.size(), 10) << c.what << " " << l.dateText.toStdString();
    } else {
      EXPECT_EQ(l.dateText, c.chip) << c.what;
    }
    EXPECT_EQ(l.dateError, c.chipError) << c.what;
    EXPECT_EQ(l.buttonError, c.buttonError) << c.what;
    EXPECT_EQ(l.statusValid, c.status.isEmpty()) << c.what;
    EXPECT_EQ(l.statusKey, c.status) << c.what;
  }
  // Both accounts have resetDay 12. With 3 days left the line must be hidden; with 30 days left it
  // must print that 12.
  const auto soon = subscriptionCardLook(account(0.9, 3 * day), std::chrono::milliseconds(kNow * 1000));
  EXPECT_FALSE(soon.showResetDay);
  const auto later = subscriptionCardLook(account(0.1, 30 * day), std::chrono::milliseconds(kNow * 1000));
  EXPECT_EQ(later.resetDayText, "Traffic will reset in 12 days");
}

TEST(SubscriptionCardTest, TrafficColoursAndFigures) {
  // The upper limits are inclusive: 0.7 is still "primary" and 0.9 still "amber", and one percent
  // more moves to the next colour.
  const std::vector<std::pair<double, QString>> cases = {{0.7, "primary"}, {0.71, "amber"}, {0.9, "amber"}, {0.91, "error"}};
  for (const auto& [ratio, role] : cases) {
    auto s = account(0, 30 * 86400);
    s.transferEnable = 100;
    // With a quota of 100 the used amount is a whole percentage. The cast drops fractions, so a
    // new ratio such as 0.29, whose product is just under 29, would test 28 % instead.
    s.u = static_cast<std::int64_t>(ratio * 100);
    EXPECT_EQ(subscriptionCardLook(s, std::chrono::milliseconds(kNow * 1000)).trafficRole, role) << ratio;
  }
  auto s = account(0, 30 * 86400);
  // 1.5 times kGb, which must print with two decimals as "1.50 GB".
  s.u = 1'610'612'736;
  EXPECT_EQ(subscriptionCardLook(s, std::chrono::milliseconds(kNow * 1000)).usageLine, "1.50 GB / 100.00 GB");
  // The used bytes stay while the quota is zero, so the ratio must come out as 0 instead of a
  // division by zero.
  s.transferEnable = 0;
  const auto empty = subscriptionCardLook(s, std::chrono::milliseconds(kNow * 1000));
  EXPECT_EQ(empty.usageRatio, 0);
  EXPECT_EQ(empty.buttonText, "Renew Plan") << "total 0 never offers the reset";
}

TEST(SubscriptionCardTest, MaskingAndFailureTexts) {
  l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  // A mask keeps the first character before the "@", puts four stars whatever the length, and goes
  // on with the character before the domain's first dot: "mail.example.test" leaves
  // "l.example.test". A domain without a dot leaves nothing after the stars. Text without exactly
  // one "@" comes back unchanged.
  const std::vector<std::pair<QString, QString>> masks = {
      {"alice@mail.example.test", "a****l.example.test"}, {"bob@localhost", "b****"}, {"", ""},
      {"no-at-sign", "no-at-sign"}, {"a@b@c", "a@b@c"}, {"@x.y", "****x.y"}, {"c@.y", "c****.y"}};
  for (const auto& [in, out] : masks) EXPECT_EQ(maskEmail(in), out) << in.toStdString();
  // Raw exception texts are recognised by a part of them and replaced by a readable sentence. The
  // last row is readable already and keeps its words behind the common prefix.
  const std::vector<std::pair<std::string, QString>> failures = {
      {"Exception: TimeoutException after 30s", "Failed to get plan info: 网络连接超时，请检查网络后重试"},
      {"SocketException: refused", "Failed to get plan info: 网络连接失败，请检查网络设置"},
      {"获取套餐详情失败: 未登录，无法获取套餐详情", "Failed to get plan info: 登录状态已过期，请重新登录"},
      {"请求超时，请检查网络连接后重试", "Failed to get plan info: 请求超时，请检查网络连接后重试"},
  };
  for (const auto& [in, out] : failures) EXPECT_EQ(planDetailFailureText(in), out) << in;
}

TEST(SubscriptionCardTest, LoadsWritesStatusAndOpensPages) {
  l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  common::ManualScheduler clock;
  int requests = 0, plansOpened = 0;
  std::optional<models::UserInfo> heldUser;
  std::optional<models::SubscribeInfo> heldSub;
  QStringList statuses, errors;
  // Never completed, so a plan detail request stays pending until the controller's own limit ends
  // it.
  common::Completer<common::Result<models::PlanDetail>> hung;
  // The hooks capture the locals by reference, so changing `sub` later changes what the next fetch
  // answers. The locals are declared before the controllers and so outlive them.
  SubscriptionCardHooks h;
  models::UserInfo user;
  user.email = "alice@mail.example.test";
  auto sub = account(0.1, -2 * 86400);
  h.fetchUserInfo = [&] {
    ++requests;
    return ready(common::Result<models::UserInfo>(user));
  };
  h.fetchSubscribeInfo = [&] {
    ++requests;
    return ready(common::Result<models::SubscribeInfo>(sub));
  };
  h.fetchPlanDetail = [&](std::int64_t) { return hung.future(); };
  h.userInfo = [&] { return heldUser; };
  h.subscribeInfo = [&] { return heldSub; };
  h.store = [&](const models::UserInfo& u, const models::SubscribeInfo& s) {
    heldUser = u;
    heldSub = s;
  };
  h.writeStatus = [&](bool valid, const QString& m) { statuses << (valid ? "valid" : m); };
  h.openPlans = [&] { ++plansOpened; };
  h.showError = [&](const QString& t) { errors << t; };
  h.now = [] { return std::chrono::milliseconds(kNow * 1000); };
  h.scheduler = &clock;

  SubscriptionCardController card(h);
  card.start();
  testing::settle();
  EXPECT_EQ(requests, 2);
  EXPECT_TRUE(heldSub.has_value()) << "the holders get what was loaded";
  EXPECT_EQ(statuses, QStringList{"Your subscription package has expired, please renew after use"});
  card.setEmailShown(false);
  EXPECT_EQ(card.email(), "a****l.example.test");

  // It shares the hooks with `card`, whose load filled both holders, so it is ready straight after
  // start without settling.
  SubscriptionCardController filled(h);
  filled.start();
  EXPECT_EQ(requests, 2) << "filled holders send nothing";
  EXPECT_FALSE(filled.loading());

  // Renew on a plan detail that never comes: the 30 s limit ends it.
  QSignalSpy detail(&filled, &SubscriptionCardController::detailReady);
  filled.act();
  EXPECT_TRUE(filled.fetchingPlan());
  testing::advance(clock, std::chrono::seconds(30));
  EXPECT_FALSE(filled.fetchingPlan());
  EXPECT_EQ(errors, QStringList{"Failed to get plan info: 请求超时，请检查网络连接后重试"});
  // The timeout must end in an error alone, with no detail announced.
  EXPECT_EQ(detail.size(), 0);

  // Expiry moves to 30 days ahead so that the missing plan is the sole reason for the status.
  // Emptying one holder is enough to make the next controller load again.
  sub.plan.id = 0;
  sub.expiredAt = kNow + 30 * 86400;
  heldSub.reset();
  SubscriptionCardController none(h);
  none.start();
  testing::settle();
  EXPECT_EQ(statuses.back(), "You currently do not have a valid subscription package, please purchase after use");
  none.act();
  EXPECT_EQ(plansOpened, 1) << "no plan: Buy a plan shows the plans page";
}

}  // namespace
}  // namespace app::plans
