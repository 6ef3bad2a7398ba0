/*
 * Drives the price helpers and the controllers of the plans and detail pages through hooks that
 * the tests answer themselves. A hook returns either a finished future or one whose completer the
 * test holds, which lets a reply come late or out of order. Time is a manual scheduler that moves
 * only by advance, and settle lets pending replies reach the controllers before the checks. The
 * fixtures share their reply fields with the hooks, so setting a field changes the next answer.
 */
#include <QFuture>
#include <QPromise>
#include <QSignalSpy>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/common/future.h"
#include "app/common/scheduler.h"
#include "app/l10n/app_localizations.h"
#include "app/plans/plan_detail_page.h"
#include "app/plans/plan_prices.h"
#include "app/plans/plans_fixture.h"
#include "app/plans/plans_page.h"
#include "app/testing/event_loop.h"

namespace app::plans {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::advance;
using testing::settle;

// The result is dereferenced unchecked, so the JSON must be one that fromJson accepts.
models::Plan plan(const char* json) { return *models::Plan::fromJson(Json::parse(json)); }

class PlansTest : public ::testing::Test {
 protected:
  // The expected texts are English. Loading the language for each test also undoes what an earlier
  // test may have switched to.
  PlansTest() { l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt}); }
};

TEST_F(PlansTest, TabsAndPriceLines) {
  struct Case {
    const char* json;
    std::vector<int> tabs;
    QString priceLine;
  };
  // The rows cover a reset price alone, a periodic price beside a one-time one, no price, a
  // quarter price ahead of a lower year price, and a price of 0 that still counts as present.
  const std::vector<Case> cases = {
      {R"({"id": 1, "name": "r", "reset_price": 500})", {0, 2}, "¥5.00 Reset-traffic"},
      {R"({"id": 2, "name": "m", "month_price": 1990, "onetime_price": 100})", {0, 1}, "¥19.90 Monthly"},
      {R"({"id": 3, "name": "n"})", {0}, ""},
      {R"({"id": 4, "name": "q", "quarter_price": 2997, "year_price": 1})", {0, 1}, "¥29.97 Quarterly"},
      {R"({"id": 5, "name": "o", "onetime_price": 0})", {0, 2}, "¥0.00 One-time"},
  };
  for (const auto& c : cases) {
    const auto p = plan(c.json);
    std::vector<int> tabs;
    for (int t = 0; t < 3; ++t)
      if (passesTab(p, t)) tabs.push_back(t);
    EXPECT_EQ(tabs, c.tabs) << c.json;
    const auto info = planPriceInfo(p);
    EXPECT_EQ(info ? info->priceText + " " + info->periodLabel : QString(), c.priceLine) << c.json;
  }
}

TEST_F(PlansTest, ContentIsFeaturesOrHtml) {
  // The second item lacks "support" and the third lacks "feature" and has the number 1 for
  // "support": both count as unsupported, and the missing name leaves an empty entry.
  auto f = planContent(std::string(R"([{"feature": "A", "support": true}, {"feature": "B"}, {"support": 1}])"));
  EXPECT_EQ(f.kind, PlanContent::Features);
  EXPECT_EQ(f.features, (QStringList{"A", "B", ""}));
  EXPECT_EQ(f.supported, (QList<bool>{true, false, false}));
  // In turn: an array without objects, markup that is no JSON, an array with one item that is no
  // object, and an object in place of an array. Each must come back unchanged as HTML.
  for (const char* html : {"[1,2]", "<p>Fast <strong>and</strong> wide</p>", "[{\"feature\": \"A\"}, [1]]", "{\"a\": 1}"}) {
    const auto c = planContent(std::string(html));
    EXPECT_EQ(c.kind, PlanContent::Html) << html;
    EXPECT_EQ(c.html, html);
  }
  EXPECT_EQ(planContent(std::string()).kind, PlanContent::None);
  EXPECT_EQ(planContent(std::nullopt).kind, PlanContent::None);
}

TEST_F(PlansTest, PageFetchesFailsAndBuys) {
  common::ManualScheduler clock;
  std::vector<common::Completer<common::Result<models::PlanDetail>>> details;
  common::Result<std::vector<models::Plan>> reply = common::Result<std::vector<models::Plan>>::error("Exception: down");
  QStringList errors;
  PlansHooks h;
  // Captures reply by reference, so assigning to it later changes what the next fetch returns.
  h.fetchPlans = [&] { return ready(reply); };
  h.fetchPlanDetail = [&](std::int64_t) {
    // One completer for each request, in the order sent: details[0] answers the first buy and
    // details[1] the second.
    details.emplace_back();
    return details.back().future();
  };
  h.showError = [&](const QString& t) { errors << t; };
  h.scheduler = &clock;
  PlansPageController page(h);
  QSignalSpy opened(&page, &PlansPageController::detailReady);

  page.fetchPlans();
  settle();
  EXPECT_FALSE(page.loading());
  // The list error keeps the "Exception: " prefix, whereas the buy error further down drops it.
  EXPECT_EQ(page.errorText(), "Failed to get plan detailException: down") << "joined without separator";
  // The error view shown turns with a language switch, the panel's words as they came.
  {
    QSignalSpy changed(&page, &PlansPageController::changed);
    // No new fetch is made here: the stored message is translated again on reading, and the signal
    // tells the page to read it.
    l10n::AppLocalizations::load({"ja", std::nullopt, "JP"});
    EXPECT_EQ(page.errorText(), "プラン詳細の取得に失敗しましたException: down");
    EXPECT_GE(changed.count(), 1);
    l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
    EXPECT_EQ(page.errorText(), "Failed to get plan detailException: down");
  }

  std::vector<models::Plan> many;
  // Thirty cards are one more than the 29 colours, so the last must wrap round to the first.
  for (int i = 1; i <= 30; ++i) many.push_back(plan(("{\"id\": " + std::to_string(i) + ", \"name\": \"p\", \"month_price\": 100}").c_str()));
  // Without a price this plan appears in the first tab only, and as the last one received it is
  // the last card there.
  many.push_back(plan(R"({"id": 99, "name": "x", "transfer_enable": 0})"));
  reply = many;
  page.refresh();
  EXPECT_TRUE(page.refreshing());
  page.refresh();  // ignored while busy
  settle();
  EXPECT_TRUE(page.errorText().isEmpty());
  EXPECT_TRUE(page.refreshing());
  // The pause starts once settle has delivered the fetch. Steps of 499 ms and 1 ms pin its end to
  // exactly 500 ms.
  advance(clock, 499ms);
  EXPECT_TRUE(page.refreshing());
  advance(clock, 1ms);
  EXPECT_FALSE(page.refreshing());

  const QVariantList periodic = page.cards(1);
  ASSERT_EQ(periodic.size(), 30);
  EXPECT_EQ(periodic[29].toMap()["color"], periodic[0].toMap()["color"]) << "the 30th card takes the first colour";
  EXPECT_NE(periodic[28].toMap()["color"], periodic[0].toMap()["color"]);
  const QVariantMap bare = page.cards(0).back().toMap();
  EXPECT_EQ(bare["traffic"], "Unlimited");
  EXPECT_EQ(bare["devices"], "Subject to plan details");
  EXPECT_FALSE(bare["hasPrice"].toBool());

  // Two plans bought at once: two busy buttons, two pages as their replies come.
  page.buy(1);
  page.buy(2);
  page.buy(1);
  EXPECT_EQ(details.size(), 2u) << "a second tap on a busy plan sends nothing";
  EXPECT_EQ(page.busyPlans().size(), 2);
  models::PlanDetail two;
  two.id = 2;
  two.name = "two";
  // The second request is answered first, to show that a reply frees its own plan and leaves plan
  // 1 busy.
  details[1].complete(two);
  settle();
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0][0].toMap()["name"], "two");
  EXPECT_EQ(page.busyPlans(), QVariantList{qlonglong(1)});
  details[0].complete(common::Result<models::PlanDetail>::error("Exception: 套餐不存在"));
  settle();
  EXPECT_EQ(errors, QStringList{"Failed to get plan info:套餐不存在"});
  EXPECT_TRUE(page.busyPlans().isEmpty());

  reply = common::Result<std::vector<models::Plan>>::error("x");
  page.fetchPlans();
  settle();
  EXPECT_FALSE(page.errorText().isEmpty()) << "a failed refresh shows the error view, not the old list";
}

// The detail page's fixture: a plan on which the account sits, and the
// hooks' replies in the test's hands.
class PlanDetailTest : public PlansTest {
 protected:
  PlanDetailTest() {
    h_.checkCoupon = [this](const std::string& code, std::int64_t planId) {
      sent_ << QString::fromStdString("coupon " + code + " " + std::to_string(planId));
      return ready(couponReply_);
    };
    h_.createOrder = [this](std::int64_t planId, const std::string& period, const std::optional<std::string>& code) {
      // The "-" stands for an order sent without a coupon code.
      sent_ << QString::fromStdString("order " + std::to_string(planId) + " " + period + " " + code.value_or("-"));
      // With holdOrder_ set the order stays open until the test completes held_, which leaves time
      // for a second tap.
      if (holdOrder_) return held_.future();
      return ready(orderReply_);
    };
    h_.subscribeInfo = [this] { return info_; };
    h_.fetchSubscribeInfo = [this] {
      ++fetches_;
      // The new info is in place before the future finishes, so a controller that reads
      // subscribeInfo after the fetch gets it.
      info_ = fetched_;
      return readyVoid();
    };
    h_.showMessage = [this](const QString& t, const QString& kind, int ms) { messages_ << t + "|" + kind + "|" + QString::number(ms); };
    // The offset in milliseconds matches the base in seconds used for expiredAt in account(), so
    // expiresIn counts from the start of the manual clock.
    h_.now = [this] { return clock_.now() + 1'800'000'000'000ms; };
    h_.scheduler = &clock_;
    plan_.id = 7;
    plan_.name = "Pro";
    plan_.transferEnable = 100;
    plan_.renew = 1;
    plan_.monthPrice = 1000;
    plan_.yearPrice = 10000;
    plan_.resetPrice = 500;
  }
  models::SubscribeInfo account(double used, std::int64_t planId = 7, std::int64_t expiresIn = 86400) const {
    models::SubscribeInfo s;
    s.plan.id = planId;
    s.expiredAt = 1'800'000'000 + expiresIn;
    s.transferEnable = 1000;
    // The used share is turned into traffic against the quota of 1000: 0.85 gives 850.
    s.u = static_cast<std::int64_t>(used * 1000);
    return s;
  }
  QStringList types(const PlanDetailController& c) const {
    QStringList out;
    // The star marks an option that is still loading.
    for (const auto& o : c.priceOptions()) out << o.type + (o.isLoading ? "*" : "");
    return out;
  }

  common::ManualScheduler clock_;
  PlanDetailHooks h_;
  models::PlanDetail plan_;
  std::optional<models::SubscribeInfo> info_, fetched_;
  int fetches_ = 0;
  common::Result<Json> couponReply_ = Json{{"code", "SAVE10"}, {"name", "Ten"}, {"type", 2}, {"value", 20}};
  common::Result<std::string> orderReply_ = std::string("2026121700002");
  QStringList sent_, messages_;
  bool holdOrder_ = false;
  common::Completer<common::Result<std::string>> held_;
};

TEST_F(PlanDetailTest, ResetPackageAndFirstSelection) {
  info_ = account(0.85);
  PlanDetailController c(h_);
  c.setPlanDetail(plan_);
  c.start();
  // The first selection is not made by setPlanDetail or start themselves but shows after the
  // scheduler has run, hence the advance by 0 ms.
  EXPECT_FALSE(c.hasSelection());
  advance(clock_, 0ms);
  EXPECT_EQ(types(c), (QStringList{"month_price", "year_price", "reset_price"}));
  EXPECT_EQ(c.selectedType(), "month_price");
  // The year price spread over its months: 10000 / 12 is 833.3 cents, shown as 8.33.
  EXPECT_EQ(c.options()[1].toMap()["note"], "¥8.33/Monthly");
  EXPECT_EQ(c.notice(), "renewal");
  EXPECT_EQ(fetches_, 0) << "info held: no fetch";

  auto renewOff = plan_;
  renewOff.renew = 0;
  // Each pair breaks one condition of the reset package: too little traffic used, an account
  // expired 10 seconds ago, an account on plan 8 instead of 7, and a plan with renew 0.
  const std::vector<std::pair<models::SubscribeInfo, models::PlanDetail>> without = {
      {account(0.79), plan_}, {account(0.9, 7, -10), plan_}, {account(0.9, 8), plan_}, {account(0.9), renewOff}};
  for (const auto& [sub, p] : without) {
    // The month and year prices remain.
    EXPECT_EQ(priceOptions(p, sub, h_.now()).size(), 2u);
  }

  // Absent info: a loading reset card, untappable, until the fetch decides it.
  info_.reset();
  fetched_ = account(0.1);
  PlanDetailController d(h_);
  // With the reset price as the only one, the list is empty as soon as that card goes, and nothing
  // else can be selected in its place.
  auto onlyReset = models::PlanDetail{};
  onlyReset.id = 7;
  onlyReset.renew = 1;
  onlyReset.resetPrice = 500;
  d.setPlanDetail(onlyReset);
  EXPECT_EQ(types(d), QStringList{"reset_price*"});
  d.select("reset_price");
  EXPECT_FALSE(d.hasSelection());
  d.start();
  EXPECT_EQ(fetches_, 1);
  settle();
  EXPECT_TRUE(types(d).isEmpty()) << "the account does not qualify: the card goes";
  advance(clock_, 0ms);
  EXPECT_FALSE(d.hasSelection());

  PlanDetailController broken(h_);
  // The fallback record yields no options, so there is nothing to select.
  broken.setPlanDetail(models::PlanDetail::fallback());
  advance(clock_, 0ms);
  EXPECT_TRUE(broken.options().isEmpty());
  EXPECT_FALSE(broken.hasSelection());
}

TEST_F(PlanDetailTest, CouponsAndBuying) {
  info_ = account(0.1);
  PlanDetailController c(h_);
  c.setPlanDetail(plan_);
  advance(clock_, 0ms);
  QSignalSpy pay(&c, &PlanDetailController::paymentReady);

  // Blanks alone count as an empty code: the error is set without a request.
  c.setCouponText("  ");
  c.checkCoupon();
  EXPECT_EQ(c.couponError(), "Please input the coupon code");
  EXPECT_TRUE(sent_.isEmpty());

  // The blanks around the code must be gone in the request, as the recorded text shows.
  c.setCouponText(" SAVE10 ");
  c.checkCoupon();
  settle();
  ASSERT_TRUE(c.hasCoupon());
  EXPECT_EQ(sent_.back(), "coupon SAVE10 7");
  EXPECT_EQ(c.couponDescription(), "80折");
  // The coupon of type 2 with value 20 takes 20 percent off the selected month price: 1000 cents
  // become 800. The description names the 80 that remain.
  EXPECT_EQ(c.summary()["amountText"], "¥8.00");
  EXPECT_EQ(c.summary()["originalText"], "¥10.00");
  EXPECT_TRUE(c.options()[0].toMap()["discounted"].toBool());

  c.setCouponText("");
  c.checkCoupon();
  EXPECT_TRUE(c.hasCoupon()) << "an empty code keeps the applied coupon";

  c.select("year_price");
  holdOrder_ = true;
  c.buyNow();
  EXPECT_TRUE(c.buying());
  // Sent while the first order is still open. The single entry in the filtered list below proves
  // that it was ignored.
  c.buyNow();
  held_.complete(orderReply_);
  settle();
  holdOrder_ = false;
  EXPECT_EQ(sent_.filter("order"), QStringList{"order 7 year_price SAVE10"});
  ASSERT_EQ(pay.size(), 1);
  const QVariantMap order = pay[0][0].toMap();
  EXPECT_EQ(order["tradeNo"], "2026121700002");
  // The order carries both amounts in cents: the full year price of 10000 and the 8000 left after
  // the coupon.
  EXPECT_EQ(order["fullPrice"].toLongLong(), 10000);
  EXPECT_EQ(order["payablePrice"].toLongLong(), 8000);

  couponReply_ = common::Result<Json>::error("优惠券无效");
  c.setCouponText("NOPE");
  c.checkCoupon();
  settle();
  EXPECT_FALSE(c.hasCoupon()) << "a failed check after a good one removes the coupon";
  EXPECT_EQ(c.couponError(), "Failed to check coupon");

  // The text field still holds the previous code, so this check sends it again and gets another
  // reply.
  couponReply_ = Json{{"code", "Z"}, {"type", 3}, {"value", 50}};
  c.checkCoupon();
  settle();
  EXPECT_FALSE(c.options()[1].toMap()["discounted"].toBool()) << "type 3 leaves the prices";
  EXPECT_EQ(c.summary()["saleText"], "");
  // The year price stands in full, 10000 cents.
  EXPECT_EQ(c.summary()["saleBackText"], "¥100.00");

  orderReply_ = common::Result<std::string>::error("创建订单失败: 优惠券无效");
  c.buyNow();
  settle();
  // The panel's text is passed on unchanged, with its kind and its time on screen in milliseconds.
  // The failure ends buying but keeps the selection, so the user can try again.
  EXPECT_EQ(messages_.back(), "创建订单失败: 优惠券无效|error|3000");
  EXPECT_FALSE(c.buying());
  EXPECT_EQ(c.selectedType(), "year_price");
}

TEST_F(PlanDetailTest, RefreshWaitsBetweenRuns) {
  info_ = account(0.1);
  // The refresh replaces info_ with fetched_, so both must hold the same account for it to stay
  // present.
  fetched_ = info_;
  PlanDetailController c(h_);
  c.setPlanDetail(plan_);
  c.setCouponText("SAVE10");
  c.checkCoupon();
  settle();
  c.refresh();
  settle();
  // A refresh drops the applied coupon and the typed code.
  EXPECT_FALSE(c.hasCoupon());
  EXPECT_EQ(c.couponText(), "");
  EXPECT_EQ(messages_.back(), "刷新成功|success|1000");
  // The tries fall at 100, 1100 and 1500 ms after the first refresh. The first two are refused
  // with the whole seconds left, which is 0 at 1100 ms although the wait is not over.
  advance(clock_, 100ms);
  c.refresh();
  EXPECT_EQ(messages_.back(), "请稍候 1 秒后再刷新||1000");
  advance(clock_, 1000ms);
  c.refresh();
  EXPECT_EQ(messages_.back(), "请稍候 0 秒后再刷新||1000");
  // Refused taps show the message but fetch nothing.
  EXPECT_EQ(fetches_, 1);
  advance(clock_, 400ms);
  c.refresh();
  settle();
  EXPECT_EQ(fetches_, 2);
}

}  // namespace
}  // namespace app::plans
