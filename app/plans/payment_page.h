#pragma once

// The payment page of one unpaid order: the order's figures, the payment
// methods with their fees, paying (at once, in the browser or by QR code),
// the payment dialog's status check and cancellation, and the back action
// that asks before it leaves an unpaid order.

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/base/result.h"
#include "app/models/order_detail.h"
#include "app/l10n/table_message.h"

namespace app::common {
class Scheduler;
}

namespace app::plans {

/// "Not available" without an amount, else the symbol and the amount's absolute value.
QString paymentPrice(std::optional<std::int64_t> cents);
/// The base plus the method's fixed and percentage fees.
std::int64_t finalPayAmount(std::int64_t base, const models::PaymentMethod* method);
/// "Handling amount:2.5% + ¥1.00", or "Handling amount:Not available".
QString handlingFeeText(const models::PaymentMethod& method);
/// Whether the amount-to-pay row shows.
bool showFinalAmount(std::int64_t fullPrice, std::int64_t payablePrice, const std::optional<models::OrderDetail>& detail);

/// What a payment submission's reply asks for.
struct PaymentReply {
  enum Kind { Direct, External, Qr } kind = External;
  std::string data;
};
PaymentReply readPaymentReply(const nlohmann::ordered_json& reply);
/// The address when it is an absolute https address with a host; else none.
std::optional<QUrl> paymentAddress(const std::string& data);
/// Scheme and host only, for the log.
std::string addressForLog(const std::string& data);

struct PaymentHooks {
  std::function<QFuture<common::Result<models::OrderDetail>>(const std::string&)> fetchOrderDetail;
  std::function<QFuture<common::Result<std::vector<models::PaymentMethod>>>()> fetchPaymentMethods;
  std::function<QFuture<common::Result<nlohmann::ordered_json>>(const std::string&, std::int64_t)> submitPayment;
  std::function<QFuture<common::Result<std::int64_t>>(const std::string&)> checkOrderStatus;
  std::function<QFuture<common::Result<bool>>(const std::string&)> cancelOrder;
  /// A transient message: `kind` "error", "success" or "".
  std::function<void(const QString& text, const QString& kind, int ms)> showMessage;
  std::function<void(const QUrl&)> openUrl;
  /// Flips the payment-success signal and selects the dashboard.
  std::function<void()> paymentSucceeded;
  std::function<void(const std::string&)> log;
  std::function<std::chrono::milliseconds()> now;
  common::Scheduler* scheduler = nullptr;
};

PaymentHooks appPaymentHooks(std::function<void(const QString&, const QString&, int)> showMessage,
                             std::function<void()> selectDashboard);
void installPaymentHooks(PaymentHooks hooks);
const PaymentHooks& paymentHooks();

class PaymentPageController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap order READ order WRITE setOrder NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool processing READ processing NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QVariantList infoRows READ infoRows NOTIFY changed)
  Q_PROPERTY(QVariantList methods READ methods NOTIFY changed)
  Q_PROPERTY(bool canPay READ canPay NOTIFY changed)
  Q_PROPERTY(QString payLabel READ payLabel NOTIFY changed)

 public:
  explicit PaymentPageController(QObject* parent = nullptr);
  explicit PaymentPageController(PaymentHooks hooks, QObject* parent = nullptr);

  /// tradeNo, couponCode, fullPrice, payablePrice; starts the loads.
  void setOrder(const QVariantMap& order);
  QVariantMap order() const { return order_; }
  bool loading() const { return loading_; }
  bool processing() const { return processing_; }
  bool refreshing() const { return refreshing_; }
  QString errorText() const { return l10n::textOf(errorText_); }
  const std::optional<models::OrderDetail>& detail() const { return detail_; }
  /// The order card's rows: key, label, value, role ("", "bold", "strike", "green", "error", "primary", "status<N>").
  QVariantList infoRows() const;
  /// id, name, icon, feeText, selected.
  QVariantList methods() const;
  bool canPay() const { return selected_ && !methods_.empty(); }
  QString payLabel() const;
  std::int64_t amountToPay() const;

  Q_INVOKABLE void load();
  Q_INVOKABLE void selectMethod(qlonglong id);
  /// Pay; on a change of plan the page asks first (`confirmChangePlan`, then `submitConfirmed`).
  Q_INVOKABLE void submit();
  Q_INVOKABLE void submitConfirmed();
  Q_INVOKABLE void refresh();
  /// The dialog's "I have paid" / "Think again": the reaction arrives as `statusChecked`.
  Q_INVOKABLE void checkStatus();
  /// The dialog's confirmed cancel: `cancelled(true)` closes the page after 300 ms.
  Q_INVOKABLE void cancelFromDialog();
  /// The dialog's confirmed success.
  Q_INVOKABLE void dialogSucceeded();
  /// Back in the content view: true when the page may leave now; with an
  /// unpaid order it answers false and asks (`confirmCancel`).
  Q_INVOKABLE bool backRequested();
  /// "Continue cancel" on the back question: `leave` when the panel cancelled.
  Q_INVOKABLE void cancelSilently();
  /// A transient message through the page's channel.
  void showMessage(const QString& text, const QString& kind) const { h_.showMessage(text, kind, 3000); }

 signals:
  void changed();
  /// Asks before paying for a change of plan; `deduct` picks the text.
  void confirmChangePlan(bool deduct);
  /// The payment dialog opens: mode "qr" with the image address (empty when
  /// no code holds the content), or "confirm".
  void openDialog(const QString& mode, const QString& qrSource);
  /// The order's status for the open dialog; −1 when the check failed.
  void statusChecked(int status);
  void confirmCancel();
  /// Every route above the home frame goes.
  void popToHome();
  /// The page itself goes.
  void leave();

 private:
  void startLoads(std::function<void()> done);
  void finishSuccess(std::chrono::milliseconds delay);
  std::string tradeNo() const { return order_.value("tradeNo").toString().toStdString(); }

  PaymentHooks h_;
  QVariantMap order_;
  bool loading_ = true;
  bool processing_ = false;
  bool refreshing_ = false;
  std::optional<l10n::TableMessage> errorText_;
  std::vector<models::PaymentMethod> methods_;
  std::optional<models::OrderDetail> detail_;
  std::optional<models::PaymentMethod> selected_;
  std::optional<std::chrono::milliseconds> lastRefresh_;
};

/// The payment dialog over the page: "I have paid" and "Think again", each
/// asking the page for the order's status and reacting to it.
class PaymentDialogController : public QObject {
  Q_OBJECT
  Q_PROPERTY(app::plans::PaymentPageController* page READ page WRITE setPage NOTIFY changed)
  Q_PROPERTY(bool qrMode READ qrMode WRITE setQrMode NOTIFY changed)
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY changed)

 public:
  explicit PaymentDialogController(QObject* parent = nullptr) : QObject(parent) {}
  PaymentPageController* page() const { return page_; }
  void setPage(PaymentPageController* page);
  bool qrMode() const { return qrMode_; }
  void setQrMode(bool on) {
    qrMode_ = on;
    emit changed();
  }
  bool checking() const { return checking_; }
  QString statusMessage() const { return statusMessage_; }

  Q_INVOKABLE void confirmPaid();
  Q_INVOKABLE void thinkAgain();
  /// "Continue cancel" on the dialog's question: it closes, then the page cancels.
  Q_INVOKABLE void continueCancel();

 signals:
  void changed();
  void closeRequested();
  /// Asks whether to cancel the order.
  void askCancel();

 private:
  void ask(bool paidButton);
  void react(int status);

  QPointer<PaymentPageController> page_;
  bool qrMode_ = false;
  bool checking_ = false;
  bool paidButton_ = false;
  QString statusMessage_;
};

}  // namespace app::plans
