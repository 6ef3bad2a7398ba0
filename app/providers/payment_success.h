#pragma once

// The signal that a payment went through or a gift card was redeemed: the
// views that show the account's data listen to it and load that data again.

#include <QObject>

namespace app::providers {

/// One boolean whose value means nothing: every notify flips it, so every
/// notify is a change that reaches every listener.
class PaymentSuccessNotifier final : public QObject {
  Q_OBJECT

 public:
  bool value() const { return value_; }
  /// A payment or redemption succeeded.
  Q_INVOKABLE void notifyPaymentSuccess() {
    value_ = !value_;
    emit changed();
  }

 signals:
  void changed();

 private:
  bool value_ = false;
};

/// The process-wide signal, made on first use.
PaymentSuccessNotifier& paymentSuccessNotifierProvider();

}  // namespace app::providers
