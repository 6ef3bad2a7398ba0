#pragma once

// The gift-card box of the support card: shown while the remote
// configuration's "exchange" is not 0; redeems a typed code at the endpoint
// that value picks (2: the newer one), then reloads the account page and
// raises the payment-success signal.

#include <QObject>
#include <QPointer>
#include <QString>

#include "app/account/account_page_controller.h"

namespace app::account {

class GiftCardBoxController : public QObject {
  Q_OBJECT
  Q_PROPERTY(app::account::AccountPageController* page READ page WRITE setPage NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool expanded READ expanded WRITE setExpanded NOTIFY changed)
  Q_PROPERTY(bool redeeming READ redeeming NOTIFY changed)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)

 public:
  using QObject::QObject;

  AccountPageController* page() const { return page_; }
  /// The account page around the box: its services, and the page reloaded after a redemption.
  void setPage(AccountPageController* page);
  bool shown() const { return page_ && page_->showGiftCard(); }
  bool expanded() const { return expanded_; }
  void setExpanded(bool on);
  bool redeeming() const { return redeeming_; }
  QString code() const { return code_; }
  void setCode(const QString& v);

  Q_INVOKABLE void redeem();

 signals:
  void changed();

 private:
  QPointer<AccountPageController> page_;
  bool expanded_ = false;
  bool redeeming_ = false;
  QString code_;
};

}  // namespace app::account
