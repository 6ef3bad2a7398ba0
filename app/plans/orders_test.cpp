/*
 * Checks the order formatters and drives the orders list controller without a panel or real
 * waiting. The fixture supplies hooks that record what the controller asks for: fetches return a
 * prepared reply at once, cancels hang on a completer that the test finishes by hand, and time
 * moves only when the manual clock is advanced. The tests call settle() before they check what a
 * completed future changed.
 */
#include <QSignalSpy>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/common/scheduler.h"
#include "app/l10n/app_localizations.h"
#include "app/plans/orders_list.h"
#include "app/plans/plans_fixture.h"
#include "app/testing/event_loop.h"

namespace app::plans {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::advance;
using testing::settle;

// Status 5 and -1 lie just outside the known range 0 to 4 and must fall back to "Unknown" in the
// error role; "Month_price" shows that period matching is case-sensitive.
TEST(OrdersFormatsTest, StatusPeriodAndTime) {
  l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  const std::vector<std::tuple<std::int64_t, QString, QString>> statuses = {
      {0, "Waiting payment", "amber"}, {1, "Opening service", "primary"}, {2, "Canceled", "muted"},
      {3, "Completed", "green"},       {4, "Deduction", "muted"},         {5, "Unknown", "error"},
      {-1, "Unknown", "error"},
  };
  for (const auto& [status, text, role] : statuses) {
    const auto look = orderStatusLook(status);
    EXPECT_EQ(l10n::appLocalizations().lookup(look.key), text) << status;
    EXPECT_EQ(QString(look.role), role) << status;
  }
  const std::vector<std::pair<std::string, QString>> periods = {
      {"month_price", "monthPrice"}, {"reset_price", "resetPrice"}, {"onetime_price", "oneTimePrice"},
      {"Month_price", "unknownPeriod"}, {"", "unknownPeriod"}};
  for (const auto& [period, key] : periods) EXPECT_EQ(QString(orderPeriodKey(period)), key) << period;

  // The value is copied into a string because setenv may invalidate the memory getenv returned.
  // Afterwards the pointer serves only as a null test, so an unset TZ is unset again rather than
  // left empty.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 1709600822 is 01:07:02 UTC; Shanghai is eight hours ahead, hence 09:07:02. The single digits
  // also prove the zero padding.
  EXPECT_EQ(orderTime(1709600822), "2024-03-05 09:07:02");
  EXPECT_EQ(orderTime(0), "1970-01-01 08:00:00");
  old ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();
}

class OrdersListTest : public ::testing::Test {
 protected:
  OrdersListTest() {
    l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
    h_.fetchOrders = [this] {
      ++fetches_;
      return ready(reply_);
    };
    // Both cancels would share this one pending future, so the length of sent_ tells how many
    // requests really went out.
    h_.cancelOrder = [this](const std::string& t) {
      sent_ << QString::fromStdString(t);
      return pending_.future();
    };
    h_.setClipboard = [this](const QString& t) { clipboard_ = t; };
    h_.showMessage = [this](const QString& t, int ms) { messages_ << t + "|" + QString::number(ms); };
    h_.scheduler = &clock_;
    // Order A is unpaid, with a plan and a discount; order B is completed, has neither, and
    // carries a paid_at of 0, which must count as present.
    reply_ = std::vector{order(R"({"trade_no": "A", "status": 0, "period": "month_price", "total_amount": 900,
                                   "discount_amount": 100, "created_at": 0, "plan": {"id": 1, "name": "Pro"}})"),
                         order(R"({"trade_no": "B", "status": 3, "period": "Month_price", "total_amount": 1990, "paid_at": 0})")};
  }
  static models::Order order(const char* json) {
    auto o = models::Order::fromJson(Json::parse(json));
    EXPECT_TRUE(o) << json;
    return *o;
  }
  common::ManualScheduler clock_;
  OrdersHooks h_;
  common::Result<std::vector<models::Order>> reply_ = std::vector<models::Order>{};
  common::Completer<common::Result<bool>> pending_;
  QStringList sent_, messages_;
  QString clipboard_;
  int fetches_ = 0;
};

TEST_F(OrdersListTest, ListsPaysCopiesAndCancelsOnce) {
  OrdersListController c(h_);
  c.fetch();
  settle();
  const QVariantList orders = c.orders();
  ASSERT_EQ(orders.size(), 2);
  const QVariantMap a = orders[0].toMap(), b = orders[1].toMap();
  EXPECT_EQ(a["planName"], "Pro");
  EXPECT_EQ(a["periodText"], "Monthly");
  EXPECT_EQ(a["amountText"], "¥9.00");
  EXPECT_TRUE(a["unpaid"].toBool());
  EXPECT_EQ(a["paidText"], "");
  EXPECT_EQ(b["periodText"], "Unknown period");
  EXPECT_FALSE(b["unpaid"].toBool());
  EXPECT_TRUE(b["paidText"].toString().startsWith("Paid time: ")) << "paid_at 0 still shows";

  QSignalSpy pay(&c, &OrdersListController::payRequested);
  c.pay("A");
  ASSERT_EQ(pay.size(), 1);
  // The full price adds the discount back to the total: 900 + 100 = 1000, while the payable price
  // stays 900.
  EXPECT_EQ(pay[0][0].toMap()["fullPrice"].toLongLong(), 1000);
  EXPECT_EQ(pay[0][0].toMap()["payablePrice"].toLongLong(), 900);
  c.pay("B");
  EXPECT_EQ(pay[1][0].toMap()["fullPrice"].toLongLong(), 1990) << "no discount: equal prices";

  c.copyTradeNo("A");
  EXPECT_EQ(clipboard_, "A");
  EXPECT_EQ(messages_.back(), "Order number copied to clipboard|1000");

  // The completer is still open at the second call, so the order is marked as cancelling and the
  // repeat is dropped.
  c.cancel("A");
  c.cancel("A");
  EXPECT_EQ(sent_, QStringList{"A"}) << "two quick taps, one request";
  EXPECT_TRUE(c.orders()[0].toMap()["cancelling"].toBool());
  pending_.complete(true);
  settle();
  EXPECT_EQ(messages_.back(), "Order canceled successfully|3000");
  // One fetch came from the explicit call, the second from the successful cancel.
  EXPECT_EQ(fetches_, 2) << "a cancel refetches";
  EXPECT_FALSE(c.orders()[0].toMap()["cancelling"].toBool());
}

TEST_F(OrdersListTest, FailuresAndRefresh) {
  OrdersListController c(h_);
  reply_ = common::Result<std::vector<models::Order>>::error("Exception: 获取订单数据失败");
  // The second call arrives while the first refresh is busy and must not start another fetch.
  c.handleRefresh();
  c.handleRefresh();
  settle();
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(c.errorText(), "Failed to get order info: : 获取订单数据失败");
  l10n::AppLocalizations::load({"ja", std::nullopt, "JP"});
  EXPECT_EQ(c.errorText(), "注文情報取得失敗:: 获取订单数据失败") << "the shown error follows a language switch";
  l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  // The fetch has already failed here, yet the refresh stays busy until the clock passes the extra
  // 500 ms.
  EXPECT_TRUE(c.refreshing());
  advance(clock_, 500ms);
  EXPECT_FALSE(c.refreshing());
}

}  // namespace
}  // namespace app::plans
