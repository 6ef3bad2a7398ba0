/*
 * Redeems a typed gift-card code through the panel client of the account page it is attached to.
 * While a request runs, redeeming_ turns further presses away; the reply clears it, whether the
 * code was accepted or refused. Property changes share one signal, and the page's supportChanged
 * is passed on through it because visibility comes from the page.
 */
#include "app/account/gift_card_box.h"

#include "app/api/panel_client.h"
#include "app/l10n/app_localizations.h"
#include "app/pages/account_services.h"
#include "app/providers/payment_success.h"

namespace app::account {

void GiftCardBoxController::setPage(AccountPageController* page) {
  // Without this, a page that was replaced would keep triggering changed() here.
  if (page_) disconnect(page_, nullptr, this, nullptr);
  page_ = page;
  if (page_) connect(page_, &AccountPageController::supportChanged, this, &GiftCardBoxController::changed);
  emit changed();
}

void GiftCardBoxController::setExpanded(bool on) {
  expanded_ = on;
  emit changed();
}

void GiftCardBoxController::setCode(const QString& v) {
  code_ = v;
  emit changed();
}

void GiftCardBoxController::redeem() {
  if (!page_ || redeeming_ || !page_->services().complete()) return;
  const AccountServices& s = page_->services();
  const QString code = code_.trimmed();
  const auto& t = l10n::appLocalizations();
  if (code.isEmpty()) return s.notify(t.pleaseInputGiftCardCode());
  redeeming_ = true;
  emit changed();
  // Read when redeeming: the configuration may have changed since the box showed.
  const std::optional<models::RemoteConfig> config = s.remoteConfig();
  const bool newer = config && config->exchange == 2;
  auto sent = newer ? s.panel->redeemXboardGiftCard(code.toStdString()) : s.panel->redeemGiftCard(code.toStdString());
  // The box may be destroyed before the reply comes, hence the QPointer; notify is copied so that
  // the message does not depend on the page still being there.
  pages::whenDone(sent, [self = QPointer(this), notify = s.notify](const api::Result<bool>& r) {
    if (!self) return;
    // A reply that arrives without error but holds false or no value counts as a failure and gets
    // the fixed text below.
    if (r && r.data.value_or(false)) {
      notify(l10n::appLocalizations().redeemGiftCardSuccess());
      // Emptied on success only, so a refused code stays in the field for correction.
      self->code_.clear();
      if (self->page_) self->page_->fetchData();
      providers::paymentSuccessNotifierProvider().notifyPaymentSuccess();
    } else {
      notify(QString::fromStdString(r ? std::string("兑换礼品卡失败") : r.error()));
    }
    self->redeeming_ = false;
    emit self->changed();
  });
}

}  // namespace app::account
