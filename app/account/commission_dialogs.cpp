/*
 * Checks what was typed in the transfer and withdrawal dialogs, sends it to the panel and reports
 * the outcome. Both confirm methods first return if there is no page, a request is running or the
 * services are incomplete. They then validate the input and set submitting_, which blocks a second
 * send. A success emits done and makes the page fetch its data again; a failure clears submitting_
 * and keeps the input for another try.
 */
#include "app/account/commission_dialogs.h"

#include "app/account/formats.h"
#include "app/api/panel_client.h"
#include "app/l10n/app_localizations.h"
#include "app/pages/account_services.h"

namespace app::account {

void CommissionDialog::setPage(AccountPageController* page) {
  page_ = page;
  emit changed();
}

QString CommissionDialog::commissionLine() const {
  if (page_) return page_->commissionLine(QStringLiteral(":"));
  return texts().currentCommissionBalance() + ':' + money(0, api::PanelClient::currencySymbol);
}

void TransferDialogController::setAmount(const QString& v) {
  amount_ = v;
  emit changed();
}

void TransferDialogController::confirm() {
  if (!page_ || submitting_ || !page_->services().complete()) return;
  const AccountServices& s = page_->services();
  std::int64_t cents = 0;
  // Writes the amount in cents on success: 10 becomes 1000. With a balance of 1050, 11 becomes
  // 1100 and is refused before anything is sent.
  switch (checkTransferAmount(amount_, page_->commissionCents(), &cents)) {
    case AmountProblem::notWhole: return s.notify(texts().pleaseInputAmount());
    case AmountProblem::aboveBalance: return s.notify(texts().amountMoreThanBalance());
    case AmountProblem::none: break;
  }
  submitting_ = true;
  emit changed();
  // The dialog may be destroyed before the answer arrives; the QPointer turns null then and the
  // answer is dropped. After a success submitting_ stays set, so the closing dialog cannot send
  // again.
  pages::whenDone(s.panel->transferCommission(cents), [self = QPointer(this), notify = s.notify](const api::Result<bool>& r) {
    if (!self) return;
    if (r && r.data.value_or(false)) {
      emit self->done();
      notify(texts().transferSuccess());
      if (self->page_) self->page_->fetchData();
      return;
    }
    self->submitting_ = false;
    emit self->changed();
    // A reply that arrived but carried no true value has no error text, so only a failed call adds
    // one.
    notify(r ? texts().transferFailed() : texts().transferFailed() + QStringLiteral(": ") + QString::fromStdString(r.error()));
  });
}

void WithdrawDialogController::setMethods(const QStringList& methods) {
  methods_ = methods;
  method_ = methods.isEmpty() ? QString() : methods.first();
  emit changed();
}

void WithdrawDialogController::setMethod(const QString& v) {
  method_ = v;
  errorText_.clear();
  emit changed();
}

void WithdrawDialogController::setAccount(const QString& v) {
  account_ = v;
  errorText_.clear();
  emit changed();
}

void WithdrawDialogController::confirm() {
  if (!page_ || submitting_ || !page_->services().complete()) return;
  const QString account = account_.trimmed();
  if (account.isEmpty()) {
    errorText_ = texts().pleaseInputCollectionAccount();
    emit changed();
    return;
  }
  submitting_ = true;
  errorText_.clear();
  emit changed();
  const AccountServices& s = page_->services();
  pages::whenDone(s.panel->submitWithdraw(account.toStdString(), method_.toStdString()),
                  [self = QPointer(this), notify = s.notify](const api::Result<bool>& r) {
                    if (!self || !self->page_) return;
                    if (r && r.data.value_or(false)) {
                      emit self->done();
                      notify(texts().withdrawSubmit());
                      self->page_->fetchData();
                      return;
                    }
                    self->submitting_ = false;
                    emit self->changed();
                    notify(r ? texts().withdrawFailed() : texts().withdrawFailed() + ':' + QString::fromStdString(r.error()));
                  });
}

}  // namespace app::account
