#pragma once

// The orders list of the account page's orders sheet: the user's orders as
// the panel returns them, each with its status, period, amount and times,
// Pay for an unpaid order (the payment page) and Cancel (one request per
// order at a time).

#include <QFuture>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <vector>

#include "app/common/base/result.h"
#include "app/models/order.h"
#include "app/l10n/table_message.h"

namespace app::common {
class Scheduler;
}

namespace app::plans {

/// The status text key and colour role ("amber", "primary", "muted", "green", "error").
struct OrderStatusLook {
  const char* key;
  const char* role;
};
OrderStatusLook orderStatusLook(std::int64_t status);
/// The period's text key, compared exactly; "unknownPeriod" for anything else.
const char* orderPeriodKey(const std::string& period);
/// Unix seconds in local time as "yyyy-MM-dd HH:mm:ss".
QString orderTime(std::int64_t unixSeconds);

struct OrdersHooks {
  std::function<QFuture<common::Result<std::vector<models::Order>>>()> fetchOrders;
  std::function<QFuture<common::Result<bool>>(const std::string&)> cancelOrder;
  std::function<void(const QString&)> setClipboard;
  std::function<void(const QString& text, int ms)> showMessage;
  common::Scheduler* scheduler = nullptr;
};

OrdersHooks appOrdersHooks(std::function<void(const QString&, int)> showMessage);
void installOrdersHooks(OrdersHooks hooks);
const OrdersHooks& ordersHooks();

class OrdersListController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  Q_PROPERTY(QVariantList orders READ orders NOTIFY changed)

 public:
  explicit OrdersListController(QObject* parent = nullptr);
  explicit OrdersListController(OrdersHooks hooks, QObject* parent = nullptr);

  bool loading() const { return loading_; }
  QString errorText() const { return l10n::textOf(errorText_); }
  bool refreshing() const { return refreshing_; }
  /// planName, statusText, statusRole, periodText, amountText, tradeNo,
  /// createdText, paidText ("" without `paid_at`), unpaid, cancelling.
  QVariantList orders() const;

  Q_INVOKABLE void fetch();
  /// The sheet's refresh: busy until the fetch and 500 ms more have passed.
  Q_INVOKABLE void handleRefresh();
  Q_INVOKABLE void copyTradeNo(const QString& tradeNo);
  Q_INVOKABLE void cancel(const QString& tradeNo);
  /// The payment page's parameters for the order: `payRequested`.
  Q_INVOKABLE void pay(const QString& tradeNo);

 signals:
  void changed();
  void payRequested(const QVariantMap& order);

 private:
  QFuture<void> startFetch();

  OrdersHooks h_;
  std::vector<models::Order> orders_;
  bool loading_ = true;
  std::optional<l10n::TableMessage> errorText_;
  bool refreshing_ = false;
  QSet<QString> cancelling_;
};

}  // namespace app::plans
