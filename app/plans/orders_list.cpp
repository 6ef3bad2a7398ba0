/*
 * Supplies the orders list to QML: it fetches orders through replaceable hooks, turns them into
 * display rows and handles refresh, copy, cancel and pay. State lives in the controller, and each
 * change is followed by changed(), after which QML reads orders() again. A confirmed cancellation
 * fetches the list anew instead of editing the local row. Hooks must be installed before a
 * controller is made with the default constructor, because it takes its own copy.
 */
#include "app/plans/orders_list.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QPointer>
#include <QPromise>

#include <memory>

#include "app/api/panel_client.h"
#include "app/api/services.h"
#include "app/common/base/shown_text.h"
#include "app/common/scheduler.h"
#include "app/l10n/app_localizations.h"
#include "app/plans/plan_prices.h"

namespace app::plans {

namespace {

using namespace std::chrono_literals;

QString lookup(const char* key) { return l10n::appLocalizations().lookup(key); }
// Removes the marker wherever it occurs, not just at the start: "Exception: timeout" becomes
// "timeout".
QString failure(const std::string& text) { return QString::fromStdString(text).remove(QStringLiteral("Exception: ")); }

OrdersHooks& installedOrders() {
  static OrdersHooks h;
  return h;
}

}  // namespace

// Gives a text key and a colour role, not final text or colour. Status 3 gives "completed" and
// "green"; a value outside 0 to 4, such as 7, falls to the unknown entry.
OrderStatusLook orderStatusLook(std::int64_t status) {
  switch (status) {
    case 0: return {"waitingPayment", "amber"};
    case 1: return {"openingService", "primary"};
    case 2: return {"canceled", "muted"};
    case 3: return {"completed", "green"};
    case 4: return {"deduction", "muted"};
    default: return {"unknownStatus", "error"};
  }
}

const char* orderPeriodKey(const std::string& period) {
  static const std::pair<const char*, const char*> keys[] = {
      {"month_price", "monthPrice"},         {"quarter_price", "quarterPrice"},     {"half_year_price", "halfYearPrice"},
      {"year_price", "yearPrice"},           {"two_year_price", "twoYearPrice"},    {"three_year_price", "threeYearPrice"},
      {"onetime_price", "oneTimePrice"},     {"reset_price", "resetPrice"},
  };
  for (const auto& [type, key] : keys) {
    if (period == type) return key;
  }
  // A period missing from the table still gets a key, so a row has a text to show.
  return "unknownPeriod";
}

QString orderTime(std::int64_t unixSeconds) {
  // The seconds are shown in the machine's local time zone.
  return QDateTime::fromSecsSinceEpoch(unixSeconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

OrdersHooks appOrdersHooks(std::function<void(const QString&, int)> showMessage) {
  OrdersHooks h;
  h.fetchOrders = [] { return api::apiService().fetchOrders(); };
  h.cancelOrder = [](const std::string& t) { return api::apiService().cancelOrder(t); };
  h.setClipboard = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
  h.showMessage = std::move(showMessage);
  h.scheduler = &common::appScheduler();
  return h;
}

void installOrdersHooks(OrdersHooks hooks) { installedOrders() = std::move(hooks); }
const OrdersHooks& ordersHooks() { return installedOrders(); }

OrdersListController::OrdersListController(QObject* parent) : OrdersListController(ordersHooks(), parent) {}
OrdersListController::OrdersListController(OrdersHooks hooks, QObject* parent) : QObject(parent), h_(std::move(hooks)) {
  // Row texts are looked up when orders() is read, so a locale change only has to signal changed()
  // to have them translated anew.
  l10n::followLocale(this, &OrdersListController::changed);
}

QVariantList OrdersListController::orders() const {
  QVariantList out;
  for (const auto& o : orders_) {
    const OrderStatusLook look = orderStatusLook(o.status);
    const QString trade = QString::fromStdString(o.tradeNo);
    out << QVariantMap{{"planName", common::shownText(QString::fromStdString(o.plan.name))},
                       {"statusText", lookup(look.key)},
                       {"statusRole", look.role},
                       {"periodText", lookup(orderPeriodKey(o.period))},
                       {"amountText", formatPrice(o.totalAmount)},
                       {"tradeNo", trade},
                       {"createdText", lookup("createTime") + orderTime(o.createdAt)},
                       {"paidText", o.paidAt ? lookup("paidTime") + orderTime(*o.paidAt) : QString()},
                       {"unpaid", o.status == 0},
                       {"cancelling", cancelling_.contains(trade)}};
  }
  return out;
}

QFuture<void> OrdersListController::startFetch() {
  loading_ = true;
  errorText_.reset();
  emit changed();
  // The promise is shared with the continuation so that it lives until the answer arrives. With
  // this as the context, the continuation does not run once the controller is destroyed.
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  QFuture<void> finished = done->future();
  h_.fetchOrders().then(this, [this, done](const common::Result<std::vector<models::Order>>& r) {
    if (r) {
      // An answer without data counts as an empty list. In the error branch the orders fetched
      // earlier stay in place.
      orders_ = r.data.value_or(std::vector<models::Order>{});
    } else {
      errorText_ = l10n::TableMessage{"failedGetOrderInfo", ": ", failure(r.error())};
    }
    loading_ = false;
    emit changed();
    // Finished last, so that whoever waits on the future finds loading_ cleared and the new orders
    // or error in place. It finishes normally after a failed fetch too.
    done->finish();
  });
  return finished;
}

void OrdersListController::fetch() { (void)startFetch(); }

void OrdersListController::handleRefresh() {
  // A second refresh is ignored until the callback below clears the flag, which is after the fetch
  // and the pause. Plain fetch() does not check this flag.
  if (refreshing_) return;
  refreshing_ = true;
  emit changed();
  afterFetchAndPause(this, startFetch(), *h_.scheduler, [this] {
    refreshing_ = false;
    emit changed();
  });
}

void OrdersListController::copyTradeNo(const QString& tradeNo) {
  h_.setClipboard(tradeNo);
  h_.showMessage(lookup("copyTradeNo"), 1000);
}

void OrdersListController::cancel(const QString& tradeNo) {
  // The guard is per order: a repeated cancel of the same trade number is dropped, while different
  // orders can be cancelled at the same time.
  if (cancelling_.contains(tradeNo)) return;
  cancelling_.insert(tradeNo);
  emit changed();
  h_.cancelOrder(tradeNo.toStdString()).then(this, [this, tradeNo](const common::Result<bool>& r) {
    // Cleared before the outcome is examined, so the order can be cancelled again after an error
    // or a refusal.
    cancelling_.remove(tradeNo);
    emit changed();
    if (!r) {
      h_.showMessage(lookup("orderCancelFailed") + ": " + failure(r.error()), 3000);
    } else if (r.data.value_or(false)) {
      h_.showMessage(lookup("orderCancelSuccess"), 3000);
      fetch();
    } else {
      // The request went through but the answer was false or held no data, so there is no error
      // detail to add and the list is not fetched again.
      h_.showMessage(lookup("orderCancelFailed"), 3000);
    }
  });
}

// Only emits the request for the first order with this number; an unknown number does nothing.
void OrdersListController::pay(const QString& tradeNo) {
  for (const auto& o : orders_) {
    if (QString::fromStdString(o.tradeNo) != tradeNo) continue;
    emit payRequested(QVariantMap{{"tradeNo", tradeNo},
                                  {"couponCode", QVariant()},
                                  {"fullPrice", qlonglong(o.totalAmount + o.discountAmount.value_or(0))},
                                  {"payablePrice", qlonglong(o.totalAmount)}});
    return;
  }
}

}  // namespace app::plans
