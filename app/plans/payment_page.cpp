/*
 * Takes one unpaid order from its figures to payment, cancellation or leaving. Setting the order
 * starts two parallel loads, the order detail and the payment methods; the rows, fees and labels
 * are then computed from that state on each read, and `changed` tells the view to read again.
 * Submitting sorts the panel's reply into immediate success, a QR code or a browser address, and
 * the latter two open a dialog. The dialog controller asks the page for a status check and reacts
 * to the answer, which returns through `statusChecked`. Outside effects, the clock and delays go
 * through the hooks, which each controller copies when it is built.
 */
#include "app/plans/payment_page.h"

#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QPointer>

#include <cmath>
#include <memory>

#include "app/api/panel_client.h"
#include "app/api/services.h"
#include "app/common/base/shown_text.h"
#include "app/common/print.h"
#include "app/common/scheduler.h"
#include "app/l10n/app_localizations.h"
#include "app/models/safe_type_converter.h"
#include "app/plans/payment_qr.h"
#include "app/plans/plan_prices.h"
#include "app/providers/payment_success.h"

namespace app::plans {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Looked up at each call, so text built on read follows the current language.
QString paymentText(const char* key) { return l10n::appLocalizations().lookup(key); }
QString paymentFailure(const std::string& text) { return QString::fromStdString(text).remove(QStringLiteral("Exception: ")); }

// Created on first use and empty until hooks are installed.
PaymentHooks& installedPayment() {
  static PaymentHooks h;
  return h;
}

/// A whole number of cents from the method's fixed-fee text; none for "1.5" or words.
std::optional<std::int64_t> wholeCents(const std::optional<std::string>& text) {
  // Missing text, fractions, words and numbers too large for 64 bits all give none, which the fee
  // sum counts as 0.
  if (!text) return std::nullopt;
  bool ok = false;
  const qlonglong v = QString::fromStdString(*text).trimmed().toLongLong(&ok);
  return ok ? std::optional<std::int64_t>(v) : std::nullopt;
}

/// The percentage; 0 when absent, no number, or no finite one.
double percentOf(const std::optional<std::string>& text) {
  if (!text) return 0;
  bool ok = false;
  const double v = QString::fromStdString(*text).trimmed().toDouble(&ok);
  return ok && std::isfinite(v) ? v : 0;
}

}  // namespace

QString paymentPrice(std::optional<std::int64_t> cents) {
  if (!cents) return paymentText("noAvailable");
  // The sign is dropped here, so callers that need one add it themselves, as the deduction rows
  // do.
  return formatPrice(*cents < 0 ? -*cents : *cents);
}

std::int64_t finalPayAmount(std::int64_t base, const models::PaymentMethod* method) {
  if (!method) return base;
  // The percentage applies to the base alone, not to the fixed fee, and halves round away from
  // zero. A base of 900 with 2.5 percent and a fixed "100" gives 22.5, rounded to 23, so 900 + 100
  // + 23 = 1023 cents.
  const double percentFee = std::round(static_cast<double>(base) * percentOf(method->handlingFeePercent) / 100.0);
  return base + wholeCents(method->handlingFeeFixed).value_or(0) + static_cast<std::int64_t>(percentFee);
}

QString handlingFeeText(const models::PaymentMethod& method) {
  QStringList parts;
  const auto& pct = method.handlingFeePercent;
  if (pct && !pct->empty() && *pct != "0") parts << QString::fromStdString(*pct) + "%";
  const auto& fixed = method.handlingFeeFixed;
  if (fixed && !fixed->empty() && *fixed != "0") {
    // The percentage above is shown as its own text, while the fixed fee must parse as whole cents
    // above 0 to appear: "100" becomes ¥1.00.
    if (const auto cents = wholeCents(fixed); cents && *cents > 0) parts << paymentPrice(*cents);
  }
  return paymentText("handlingAmount") + ":" + (parts.isEmpty() ? paymentText("noAvailable") : parts.join(" + "));
}

bool showFinalAmount(std::int64_t fullPrice, std::int64_t payablePrice, const std::optional<models::OrderDetail>& detail) {
  if (fullPrice != payablePrice) return true;
  // These test whether an amount is present, not its size, so a present 0 also shows the row.
  return detail && (detail->surplusAmount || detail->discountAmount || detail->balanceAmount || detail->handlingAmount);
}

PaymentReply readPaymentReply(const Json& reply) {
  const Json& type = models::jsonMember(reply, "type");
  // Stays 1, and so leads to the browser, when the type is null or not a whole number. A string
  // "0" parses to 0 and selects the QR code.
  std::int64_t kind = 1;
  if (type.is_number_integer()) {
    kind = type.get<std::int64_t>();
  } else if (!type.is_null()) {
    bool ok = false;
    const qlonglong v = QString::fromStdString(type.is_string() ? type.get<std::string>() : type.dump()).toLongLong(&ok);
    if (ok) kind = v;
  }
  const Json& data = models::jsonMember(reply, "data");
  PaymentReply r;
  r.data = data.is_null() ? "" : models::SafeTypeConverter::safeToString(data).value_or("");
  // These values mean the payment is already done and outrank the type: data "1" with type 0 is
  // still Direct.
  if (r.data == "true" || r.data == "1" || r.data == "success") {
    r.kind = PaymentReply::Direct;
  } else {
    r.kind = kind != 0 ? PaymentReply::External : PaymentReply::Qr;
  }
  return r;
}

std::optional<QUrl> paymentAddress(const std::string& data) {
  // Strict mode rejects malformed text instead of repairing it, so what is opened is what the
  // panel sent.
  const QUrl url(QString::fromStdString(data), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty()) return std::nullopt;
  return url;
}

std::string addressForLog(const std::string& data) {
  // The path, query, port and user part stay out of the log because they may identify the payment.
  const QUrl url(QString::fromStdString(data));
  if (url.scheme().isEmpty()) return "(no address)";
  return (url.scheme() + "://" + url.host()).toStdString();
}

PaymentHooks appPaymentHooks(std::function<void(const QString&, const QString&, int)> showMessage,
                             std::function<void()> selectDashboard) {
  PaymentHooks h;
  h.fetchOrderDetail = [](const std::string& t) { return api::apiService().fetchOrderDetail(t); };
  h.fetchPaymentMethods = [] { return api::apiService().fetchPaymentMethods(); };
  h.submitPayment = [](const std::string& t, std::int64_t id) { return api::apiService().submitPayment(t, id); };
  h.checkOrderStatus = [](const std::string& t) { return api::apiService().checkOrderStatus(t); };
  h.cancelOrder = [](const std::string& t) { return api::apiService().cancelOrder(t); };
  h.showMessage = std::move(showMessage);
  h.openUrl = [](const QUrl& url) { (void)QDesktopServices::openUrl(url); };
  // The success signal goes out before the dashboard is selected; an empty selectDashboard is
  // allowed.
  h.paymentSucceeded = [select = std::move(selectDashboard)] {
    providers::paymentSuccessNotifierProvider().notifyPaymentSuccess();
    if (select) select();
  };
  h.log = [](const std::string& line) { common::commonPrint().log(line); };
  h.now = [] { return std::chrono::milliseconds(QDateTime::currentMSecsSinceEpoch()); };
  h.scheduler = &common::appScheduler();
  return h;
}

// Affects controllers built afterwards; existing ones keep their own copy.
void installPaymentHooks(PaymentHooks hooks) { installedPayment() = std::move(hooks); }
const PaymentHooks& paymentHooks() { return installedPayment(); }

PaymentPageController::PaymentPageController(QObject* parent) : PaymentPageController(paymentHooks(), parent) {}
PaymentPageController::PaymentPageController(PaymentHooks hooks, QObject* parent) : QObject(parent), h_(std::move(hooks)) {
  // Translated properties are computed on read, so a language switch needs only `changed` to
  // refresh them.
  l10n::followLocale(this, &PaymentPageController::changed);
}

void PaymentPageController::setOrder(const QVariantMap& order) {
  // Must be set before load(), since the detail request takes its trade number from it.
  order_ = order;
  load();
}

void PaymentPageController::startLoads(std::function<void()> done) {
  // Counts the two replies, which may arrive in either order. Both continuations run in this
  // object's thread, so a plain shared int is enough, and `done` runs once after the second,
  // whether the loads succeeded or not.
  auto left = std::make_shared<int>(2);
  auto finish = [left, done = std::move(done)] {
    // load() passes an empty function, and calling that would throw.
    if (--*left == 0 && done) done();
  };
  h_.fetchOrderDetail(tradeNo()).then(this, [this, finish](const common::Result<models::OrderDetail>& r) {
    if (r && r.data) {
      detail_ = *r.data;
    } else {
      // A detail loaded earlier is kept. If both loads fail, the later reply's error is the one
      // shown.
      errorText_ = l10n::TableMessage{"failedGetOrderInfo", "", paymentFailure(r.error())};
    }
    emit changed();
    finish();
  });
  h_.fetchPaymentMethods().then(this, [this, finish](const common::Result<std::vector<models::PaymentMethod>>& r) {
    if (r) {
      const auto list = r.data.value_or(std::vector<models::PaymentMethod>{});
      if (!list.empty()) {
        // An empty list leaves the previous methods in place and only shows the message.
        methods_ = list;
      } else {
        h_.showMessage(paymentText("noPaymentMethod"), "", 2000);
      }
    } else {
      errorText_ = l10n::TableMessage{"failedGetPaymentMethod", "", paymentFailure(r.error())};
    }
    // Cleared by the methods reply alone; the detail may still be on its way, so code that uses
    // detail_ must check it.
    loading_ = false;
    emit changed();
    finish();
  });
}

void PaymentPageController::load() {
  loading_ = true;
  errorText_.reset();
  emit changed();
  startLoads({});
}

void PaymentPageController::refresh() {
  if (refreshing_ || processing_) return;
  const auto now = h_.now();
  // Measured from the end of the last refresh; before the first one lastRefresh_ is empty and
  // nothing is held back.
  if (lastRefresh_ && now - *lastRefresh_ < 1500ms) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(1500ms - (now - *lastRefresh_)).count();
    h_.showMessage("请稍候 " + QString::number(left) + " 秒后再刷新", "", 1000);
    return;
  }
  refreshing_ = true;
  errorText_.reset();
  emit changed();
  startLoads([self = QPointer(this)] {
    if (!self) return;
    self->refreshing_ = false;
    // Stamped when both loads have finished, so a slow load does not use up the 1500 ms pause.
    self->lastRefresh_ = self->h_.now();
    emit self->changed();
    self->h_.showMessage("刷新成功", "success", 1000);
  });
}

QVariantList PaymentPageController::infoRows() const {
  QVariantList rows;
  auto row = [&rows](const char* key, const QString& label, const QString& value, const QString& role) {
    rows << QVariantMap{{"key", key}, {"label", label}, {"value", value}, {"role", role}};
  };
  const std::int64_t full = order_.value("fullPrice").toLongLong();
  const std::int64_t payable = order_.value("payablePrice").toLongLong();
  row("tradeNo", paymentText("tradeNo"), order_.value("tradeNo").toString(), "bold");
  const QString coupon = order_.value("couponCode").toString();
  if (!coupon.isEmpty()) row("couponCode", paymentText("couponCode"), coupon, "bold");
  // With a full price of 1000 and a payable price of 900 the original is struck through; equal
  // prices show it in bold.
  row("originalPrice", paymentText("originalPrice"), paymentPrice(full), full == payable ? "bold" : "strike");
  if (detail_) {
    auto minus = [&](const char* key, const QString& label, const std::optional<std::int64_t>& v) {
      // Absent, zero and negative amounts give no row; 100 gives "-¥1.00".
      if (v && *v > 0) row(key, label, "-" + paymentPrice(*v), "green");
    };
    minus("oldPlanDeduction", paymentText("oldPlanDeduction") + ":", detail_->surplusAmount);
    minus("couponDeduction", paymentText("couponDeduction"), detail_->discountAmount);
    minus("balanceDeduction", paymentText("balanceDeduction"), detail_->balanceAmount);
    if (detail_->handlingAmount && *detail_->handlingAmount > 0)
      row("handlingAmount", paymentText("handlingAmount"), "+" + paymentPrice(*detail_->handlingAmount), "error");
  }
  // Includes the selected method's fee, so this row changes with the selection.
  if (showFinalAmount(full, payable, detail_)) row("amountToPay", paymentText("amountToPay") + ":", paymentPrice(amountToPay()), "primary");
  if (detail_) {
    row("status", paymentText("status"), l10n::appLocalizations().lookup(QString::fromStdString(detail_->statusKey())),
        "status" + QString::number(detail_->status));
  }
  return rows;
}

QVariantList PaymentPageController::methods() const {
  QVariantList out;
  for (const auto& m : methods_) {
    const bool fee = m.handlingFeeFixed || m.handlingFeePercent;
    // Selection is matched by id because selected_ is a copy, not a pointer into the list.
    out << QVariantMap{{"id", qlonglong(m.id)},
                       {"name", common::shownText(QString::fromStdString(m.name))},
                       {"icon", QString::fromStdString(m.icon.value_or(""))},
                       {"feeText", fee ? handlingFeeText(m) : QString()},
                       {"selected", selected_ && selected_->id == m.id}};
  }
  return out;
}

std::int64_t PaymentPageController::amountToPay() const {
  // The panel's total replaces the price handed over with the order as soon as the detail is
  // loaded.
  const std::int64_t base = detail_ ? detail_->totalAmount : order_.value("payablePrice").toLongLong();
  return finalPayAmount(base, selected_ ? &*selected_ : nullptr);
}

QString PaymentPageController::payLabel() const {
  if (methods_.empty()) return paymentText("noPaymentMethod");
  return paymentText("immediatelyPay") + " " + paymentPrice(amountToPay());
}

void PaymentPageController::selectMethod(qlonglong id) {
  for (const auto& m : methods_) {
    if (m.id != id) continue;
    // Copied, so a reload that replaces methods_ cannot leave it dangling. An id not in the list
    // changes nothing.
    selected_ = m;
    emit changed();
    // Gives the detail another try when the first load failed or has not answered yet.
    if (!detail_) {
      h_.fetchOrderDetail(tradeNo()).then(this, [this](const common::Result<models::OrderDetail>& r) {
        if (r && r.data) {
          detail_ = *r.data;
        } else {
          errorText_ = l10n::TableMessage{"failedGetOrderInfo", "", paymentFailure(r.error())};
        }
        emit changed();
      });
    }
    return;
  }
}

void PaymentPageController::submit() {
  // loading_ is also set during a dialog's status check or cancel, so paying is blocked then too.
  if (loading_ || processing_ || !selected_) return;
  if (detail_ && detail_->type == 3) {
    // The flag is true from a surplus of one cent; an absent surplus counts as 0.
    emit confirmChangePlan(detail_->surplusAmount.value_or(0) >= 1);
    return;
  }
  submitConfirmed();
}

void PaymentPageController::submitConfirmed() {
  // Checked again because the view calls this directly after the question, and the state may have
  // changed meanwhile.
  if (loading_ || processing_ || !selected_) return;
  loading_ = processing_ = true;
  emit changed();
  h_.submitPayment(tradeNo(), selected_->id).then(this, [this](const common::Result<Json>& r) {
    // Cleared before the reply is examined, so each outcome below, including failure, leaves the
    // page usable.
    loading_ = processing_ = false;
    emit changed();
    if (!r || !r.data) {
      h_.showMessage(paymentText("paymentFailed") + ": " + paymentFailure(r.error()), "error", 3000);
      return;
    }
    const PaymentReply reply = readPaymentReply(*r.data);
    if (reply.kind == PaymentReply::Direct) {
      h_.showMessage(paymentText("paymentSuccess"), "success", 3000);
      finishSuccess(1000ms);
    } else if (reply.kind == PaymentReply::Qr) {
      if (h_.log) h_.log("payment by QR code: " + addressForLog(reply.data));
      const QByteArray content = QByteArray::fromStdString(reply.data);
      // The image is drawn here only to learn whether the content fits a code. If not, the dialog
      // still opens, with an empty source.
      emit openDialog("qr", paymentQrImage(content, 1).isNull() ? QString() : paymentQrSource(content));
    } else {
      h_.showMessage(paymentText("redirectingToPayment"), "", 3000);
      if (h_.log) h_.log("payment in the browser: " + addressForLog(reply.data));
      // The confirm dialog opens only when the address was accepted; otherwise there is nothing to
      // confirm and an error shows the reply's text.
      if (const auto url = paymentAddress(reply.data)) {
        h_.openUrl(*url);
        emit openDialog("confirm", QString());
      } else {
        h_.showMessage(paymentText("openPaymentPageFailed") + " " + QString::fromStdString(reply.data), "error", 3000);
      }
    }
  });
}

void PaymentPageController::finishSuccess(std::chrono::milliseconds delay) {
  // The success signal fires at once; only the navigation waits. After a direct payment the pop
  // comes at 1000 ms and the purchase message at 1500 ms; from the dialog they come at 0 and 500
  // ms.
  if (h_.paymentSucceeded) h_.paymentSucceeded();
  // The page may be destroyed during the delay, hence the guarded pointer instead of a bare
  // `this`.
  auto pop = [self = QPointer(this)] {
    if (!self) return;
    emit self->popToHome();
    // The message outlives the page: it goes through the app's own channel.
    self->h_.scheduler->start(500ms, [show = self->h_.showMessage] { show(paymentText("buySuccess"), "success", 3000); });
  };
  if (delay.count() == 0) {
    pop();
  } else {
    h_.scheduler->start(delay, pop);
  }
}

void PaymentPageController::dialogSucceeded() { finishSuccess(0ms); }

void PaymentPageController::checkStatus() {
  loading_ = true;
  emit changed();
  h_.checkOrderStatus(tradeNo()).then(this, [this](const common::Result<std::int64_t>& r) {
    loading_ = false;
    emit changed();
    if (!r || !r.data) {
      h_.showMessage(paymentText("checkOrderStatusFailed") + paymentFailure(r.error()), "error", 3000);
      // A failed check must still be answered, because the dialog stays in its checking state
      // until a status arrives.
      emit statusChecked(-1);
      return;
    }
    emit statusChecked(static_cast<int>(*r.data));
  });
}

void PaymentPageController::cancelFromDialog() {
  loading_ = true;
  emit changed();
  h_.cancelOrder(tradeNo()).then(this, [this](const common::Result<bool>& r) {
    loading_ = false;
    emit changed();
    // Three outcomes: the request failed, the panel cancelled, or the panel answered without
    // cancelling. Only the second leaves the page, 300 ms later.
    if (!r) {
      h_.showMessage(paymentText("cancelOrderFailed") + ": " + paymentFailure(r.error()), "error", 3000);
    } else if (r.data.value_or(false)) {
      h_.showMessage(paymentText("orderCanceled"), "", 3000);
      h_.scheduler->start(300ms, [self = QPointer(this)] {
        if (self) emit self->leave();
      });
    } else {
      h_.showMessage(paymentText("orderCancelFailed"), "error", 3000);
    }
  });
}

bool PaymentPageController::backRequested() {
  // While busy the back action is refused without a question. With no detail loaded the page may
  // leave, since the order is not known to be unpaid.
  if (loading_ || processing_) return false;
  if (detail_ && detail_->status == 0) {
    emit confirmCancel();
    return false;
  }
  return true;
}

// Unlike the dialog's cancel, this sets no busy flag and leaves as soon as the panel confirms.
void PaymentPageController::cancelSilently() {
  h_.cancelOrder(tradeNo()).then(this, [this](const common::Result<bool>& r) {
    if (!r) {
      h_.showMessage(paymentText("cancelOrderFailed") + ": " + paymentFailure(r.error()), "error", 3000);
    } else if (r.data.value_or(false)) {
      h_.showMessage(paymentText("orderCanceled"), "", 3000);
      emit leave();
    } else {
      h_.showMessage(paymentText("orderCancelFailed"), "error", 3000);
    }
  });
}

void PaymentDialogController::setPage(PaymentPageController* page) {
  // Drops the old page's connection, or its status replies would still drive this dialog.
  if (page_) disconnect(page_, nullptr, this, nullptr);
  page_ = page;
  if (page_) connect(page_, &PaymentPageController::statusChecked, this, [this](int status) {
      // Ignores results of checks this dialog did not ask for.
      if (checking_) react(status);
    });
  emit changed();
}

void PaymentDialogController::ask(bool paidButton) {
  if (checking_ || !page_) return;
  // Both fields are set before the request: replies are dropped unless checking_ is set, and the
  // status alone does not tell which button was pressed.
  checking_ = true;
  paidButton_ = paidButton;
  emit changed();
  page_->checkStatus();
}

void PaymentDialogController::confirmPaid() { ask(true); }
void PaymentDialogController::thinkAgain() { ask(false); }

void PaymentDialogController::react(int status) {
  checking_ = false;
  emit changed();
  // Either button ends in success on status 1 or 3, so "Think again" cannot lead to cancelling an
  // order already paid.
  if (status == 1 || status == 3) {
    emit closeRequested();
    page_->dialogSucceeded();
    return;
  }
  // For "Think again" any other status, including -1 from a failed check, leads to the cancel
  // question.
  if (!paidButton_) {
    emit askCancel();
    return;
  }
  if (status == 0) {
    // In QR mode the notice goes out as a transient message; in confirm mode it stays as text in
    // the dialog. Both keep the dialog open.
    if (qrMode_) {
      page_->showMessage(paymentText("orderPaidWaiting"), "");
    } else {
      statusMessage_ = paymentText("orderPaidWaiting");
      emit changed();
    }
  } else if (status == 2) {
    page_->showMessage(paymentText("orderCanceled"), "");
    emit closeRequested();
  } else if (status == 4) {
    page_->showMessage(paymentText("orderDeduction"), "");
  } else {
    page_->showMessage(paymentText("orderStatusUpdated"), "");
  }
}

void PaymentDialogController::continueCancel() {
  // The dialog closes first, so the outcome is shown on the page; the cancel is skipped if the
  // page is gone.
  emit closeRequested();
  if (page_) page_->cancelFromDialog();
}

}  // namespace app::plans
