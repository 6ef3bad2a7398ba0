/*
 * Loads the invite codes with their referral figures, creates new codes and puts a code or its
 * link on the clipboard. Each finished fetch replaces data_ and the rows made from it, and the
 * figures are formatted from data_ on demand. A successful creation runs straight into a fetch, so
 * loading_ stays true across both. Replies hold a QPointer because the page may be gone when they
 * arrive.
 */
#include "app/account/invite_code_page_controller.h"

#include <QPointer>
#include <QVariantMap>

#include "app/account/formats.h"
#include "app/api/panel_client.h"
#include "app/common/base/shown_text.h"
#include "app/l10n/app_localizations.h"
#include "app/pages/account_services.h"

namespace app::account {

InviteCodePageController::InviteCodePageController(QObject* parent)
    : InviteCodePageController(accountServices(), parent) {}

InviteCodePageController::InviteCodePageController(AccountServices services, QObject* parent)
    : QObject(parent), s_(std::move(services)) {}

// Before the first reply, or when the list is short, a figure reads as 0 instead of reaching past
// the end.
std::int64_t InviteCodePageController::stat(std::size_t index) const {
  return data_ && index < data_->stat.size() ? data_->stat[index] : 0;
}

QString InviteCodePageController::inviteCount() const { return QString::number(stat(0)); }
QString InviteCodePageController::commissionRate() const { return QString::number(stat(3)) + '%'; }
QString InviteCodePageController::totalCommission() const { return money(stat(1), api::PanelClient::currencySymbol); }
QString InviteCodePageController::pendingCommission() const { return money(stat(2), api::PanelClient::currencySymbol); }

// Rows keep the order of data_->codes, since copyInviteCodeAt() uses the row number as an index
// into that list.
QVariantList InviteCodePageController::shownCodes() const {
  QVariantList out;
  if (!data_) return out;
  out.reserve(static_cast<qsizetype>(data_->codes.size()));
  // A code is shown cut like every outside text; a tap copies it whole (`copyInviteCodeAt`).
  for (const models::InviteCode& c : data_->codes)
    out.push_back(QVariantMap{{"code", QString::fromStdString(common::shownText(c.code))}, {"created", dateTime(c.createdAt)}});
  return out;
}

// Does not turn back when loading_ is set: it starts out true, and createInviteCode() calls in
// here while it still is. A failed fetch keeps the earlier codes and figures and adds the error
// text.
void InviteCodePageController::fetchData() {
  if (!s_.complete()) return;
  loading_ = true;
  errorText_.reset();
  emit changed();
  pages::whenDone(s_.panel->fetchInviteCodes(), [self = QPointer(this)](const api::Result<models::InviteCodeResponse>& r) {
    if (!self) return;
    if (r) {
      self->data_ = r.data;
      self->codes_ = self->shownCodes();
    }
    else self->errorText_ = QString::fromStdString(r.error());
    self->loading_ = false;
    emit self->changed();
  });
}

void InviteCodePageController::createInviteCode() {
  // loading_ is true from construction, so nothing can be created before a first fetch has ended.
  if (!s_.complete() || loading_) return;
  const std::chrono::milliseconds now = s_.now();
  // A refused press leaves lastCreate_ alone, so the spacing runs from the last accepted one:
  // presses at 0 s, 2 s and 3 s are sent, refused and sent.
  if (lastCreate_ && now - *lastCreate_ < kCreateSpacing) return s_.notify(texts().createInviteCodeBusy());
  // Set before the request, so a creation that fails uses up the spacing too.
  lastCreate_ = now;
  loading_ = true;
  errorText_.reset();
  emit changed();
  pages::whenDone(s_.panel->createInviteCode(), [self = QPointer(this)](const api::Result<void>& r) {
    if (!self) return;
    if (!r) {
      const QString why = QString::fromStdString(r.error());
      self->errorText_ = why;
      self->loading_ = false;
      emit self->changed();
      self->s_.notify(texts().createInviteCodeFailed() + QStringLiteral(": ") + why);
      return;
    }
    // Sets loading_ again and clears it when the new list is in; the notice below does not wait
    // for that.
    self->fetchData();
    self->s_.notify(texts().createInviteCodeSuccess());
  });
}

void InviteCodePageController::copyInviteCodeAt(int row) {
  if (!data_ || row < 0 || static_cast<std::size_t>(row) >= data_->codes.size()) return;
  copyInviteCode(QString::fromStdString(data_->codes[static_cast<std::size_t>(row)].code));
}

void InviteCodePageController::copyInviteCode(const QString& code) {
  if (!s_.complete()) return;
  const std::optional<models::RemoteConfig> config = s_.remoteConfig();
  if (!config)
    return s_.notify(texts().copyInviteCodeFailed() + QStringLiteral(": ") + texts().cannotGetConfigError());
  // The link serves as a prefix: with an empty one the bare code is copied.
  s_.setClipboard(QString::fromStdString(config->inviteLink) + code);
  s_.notify(texts().copyInviteCodeSuccess());
}

}  // namespace app::account
