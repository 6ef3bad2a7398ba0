#pragma once

// The two commission dialogs of the account page: the transfer of commission
// into the balance and the withdrawal to an outside account. Each lives as
// long as its dialog, checks what was typed, sends it once and, after a
// success, closes and reloads the account page it was opened from.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "app/account/account_page_controller.h"

namespace app::account {

/// What both dialogs share: the page they were opened from, its commission
/// line, and the submitting state that disables their buttons.
class CommissionDialog : public QObject {
  Q_OBJECT
  Q_PROPERTY(app::account::AccountPageController* page READ page WRITE setPage NOTIFY changed)
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
  Q_PROPERTY(QString commissionLine READ commissionLine NOTIFY changed)

 public:
  using QObject::QObject;

  AccountPageController* page() const { return page_; }
  void setPage(AccountPageController* page);
  bool submitting() const { return submitting_; }
  /// The commission in the money format (0 without a record), joined with
  /// ":" and no blank.
  QString commissionLine() const;

 signals:
  void changed();
  /// The request went through: the dialog closes.
  void done();

 protected:
  QPointer<AccountPageController> page_;
  bool submitting_ = false;
};

class TransferDialogController : public CommissionDialog {
  Q_OBJECT
  Q_PROPERTY(QString amount READ amount WRITE setAmount NOTIFY changed)

 public:
  using CommissionDialog::CommissionDialog;

  QString amount() const { return amount_; }
  void setAmount(const QString& v);

  /// Checks the amount and sends it in cents.
  Q_INVOKABLE void confirm();

 private:
  QString amount_;
};

class WithdrawDialogController : public CommissionDialog {
  Q_OBJECT
  Q_PROPERTY(QStringList methods READ methods WRITE setMethods NOTIFY changed)
  Q_PROPERTY(QString method READ method WRITE setMethod NOTIFY changed)
  Q_PROPERTY(QString account READ account WRITE setAccount NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

 public:
  using CommissionDialog::CommissionDialog;

  QStringList methods() const { return methods_; }
  /// The offered methods; the first becomes the selected one.
  void setMethods(const QStringList& methods);
  QString method() const { return method_; }
  /// Choosing a method clears a shown error.
  void setMethod(const QString& v);
  QString account() const { return account_; }
  /// Any edit clears a shown error.
  void setAccount(const QString& v);
  QString errorText() const { return errorText_; }

  /// Checks the account and sends it trimmed with the selected method.
  Q_INVOKABLE void confirm();

 private:
  QStringList methods_;
  QString method_;
  QString account_;
  QString errorText_;
};

}  // namespace app::account
