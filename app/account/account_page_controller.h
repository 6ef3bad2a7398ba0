#pragma once

// The account page: the signed-in user's account record and subscription
// loaded from the panel and kept in the app-wide providers, the figures of
// the user and account-actions cards, the support card's entries and links,
// the opening of the withdrawal dialog and the sign-out. The QML page binds
// to it; the commission dialogs and the gift-card box reload it.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "app/account/account_services.h"
#include "app/models/subscribe_info.h"
#include "app/models/user_info.h"
#include "app/l10n/table_message.h"

namespace app::account {

/// The text form of a panel value shown and sent as a withdrawal method
/// (a text as it is, a number in decimal).
QString methodText(const nlohmann::ordered_json& value);

class AccountPageController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool hasData READ hasData NOTIFY changed)
  // The user card.
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(QString planName READ planName NOTIFY changed)
  Q_PROPERTY(QString expiryText READ expiryText NOTIFY changed)
  Q_PROPERTY(bool expiryError READ expiryError NOTIFY changed)
  Q_PROPERTY(bool showResetDay READ showResetDay NOTIFY changed)
  Q_PROPERTY(QString resetText READ resetText NOTIFY changed)
  Q_PROPERTY(QString usedText READ usedText NOTIFY changed)
  Q_PROPERTY(QString allowanceText READ allowanceText NOTIFY changed)
  Q_PROPERTY(double usageRatio READ usageRatio NOTIFY changed)
  Q_PROPERTY(QString usageRole READ usageRole NOTIFY changed)
  // The account-actions card.
  Q_PROPERTY(QString balanceText READ balanceText NOTIFY changed)
  Q_PROPERTY(QString commissionText READ commissionText NOTIFY changed)
  Q_PROPERTY(bool commissionEnabled READ commissionEnabled NOTIFY changed)
  Q_PROPERTY(bool openingWithdraw READ openingWithdraw NOTIFY changed)
  Q_PROPERTY(bool signingOut READ signingOut NOTIFY changed)
  // The support card, from the remote configuration.
  Q_PROPERTY(bool showTrafficDetail READ showTrafficDetail NOTIFY supportChanged)
  Q_PROPERTY(bool showTickets READ showTickets NOTIFY supportChanged)
  Q_PROPERTY(bool showCustomerService READ showCustomerService NOTIFY supportChanged)
  Q_PROPERTY(bool showWebsite READ showWebsite NOTIFY supportChanged)
  Q_PROPERTY(bool showGroup READ showGroup NOTIFY supportChanged)
  Q_PROPERTY(bool showGiftCard READ showGiftCard NOTIFY supportChanged)
  Q_PROPERTY(QString toolsLabel READ toolsLabel NOTIFY supportChanged)

 public:
  /// A controller on the app's installed services (the page made by the views).
  explicit AccountPageController(QObject* parent = nullptr);
  explicit AccountPageController(AccountServices services, QObject* parent = nullptr);

  const AccountServices& services() const { return s_; }

  bool loading() const { return loading_; }
  bool hasError() const { return errorText_.has_value(); }
  QString errorText() const { return l10n::textOf(errorText_); }
  bool hasData() const { return user_ && subscription_; }
  const std::optional<models::UserInfo>& user() const { return user_; }
  const std::optional<models::SubscribeInfo>& subscription() const { return subscription_; }

  QString email() const;
  QString planName() const;
  QString expiryText() const;
  bool expiryError() const;
  bool showResetDay() const;
  QString resetText() const;
  QString usedText() const;
  QString allowanceText() const;
  double usageRatio() const;
  QString usageRole() const;

  QString balanceText() const;
  QString commissionText() const;
  /// The commission in the money format, 0 without a record.
  QString commissionLine(const QString& joint) const;
  std::int64_t commissionCents() const { return user_ ? user_->commissionBalance : 0; }
  bool commissionEnabled() const { return user_ && user_->commissionBalance != 0; }
  bool openingWithdraw() const { return openingWithdraw_; }
  bool signingOut() const { return signingOut_; }

  bool showTrafficDetail() const;
  bool showTickets() const;
  bool showCustomerService() const;
  bool showWebsite() const;
  bool showGroup() const;
  bool showGiftCard() const;
  QString toolsLabel() const;

  /// The first load, a load again on every payment-success flip, and the
  /// support entries again on every new remote configuration.
  Q_INVOKABLE void start();
  /// Loads the account record, then the subscription; also Retry, the
  /// refresh action and pull-to-refresh. Never fails outward.
  Q_INVOKABLE void fetchData();
  /// Reads the withdrawal configuration; `withdrawReady` opens the dialog.
  Q_INVOKABLE void openWithdraw();
  /// The confirmed sign-out: profile, token, account data, "autoLogin",
  /// tray, then the sign-in page alone.
  Q_INVOKABLE void signOut();
  /// Opens the website ("website") or the user group ("group").
  Q_INVOKABLE void openLink(const QString& kind);
  /// Opens the chat page the configuration's chat value chooses.
  Q_INVOKABLE void customerServiceTap();
  /// Reads the remote configuration again (the support card's entries).
  Q_INVOKABLE void refreshSupport();

 signals:
  void changed();
  void supportChanged();
  /// The withdrawal dialog may open with these methods.
  void withdrawReady(const QStringList& methods);
  /// The sign-out finished: the confirmation closes.
  void signedOut();

 private:
  void finishSignOut();
  std::int64_t nowSeconds() const;

  AccountServices s_;
  std::optional<models::RemoteConfig> config_;
  std::optional<models::UserInfo> user_;
  std::optional<models::SubscribeInfo> subscription_;
  bool loading_ = true;
  std::optional<l10n::TableMessage> errorText_;
  // Loads are numbered; one that ends after a later one has ended is dropped.
  std::uint64_t started_ = 0;
  std::uint64_t settled_ = 0;
  bool listening_ = false;
  bool openingWithdraw_ = false;
  bool signingOut_ = false;
};

}  // namespace app::account
