/*
 * Loads one support ticket, sends replies to it and closes it, and tells the page about new state
 * through the one changed signal. A load goes through attempt(), which ends by storing the ticket,
 * by booking another try with the scheduler or by setting an error text. An accepted reply leads
 * back into a load, so the conversation on show comes from the panel and not from the typed text.
 * Replies and closes share one spacing. Requests can outlive the controller, so their callbacks
 * hold it through a QPointer and check it first.
 */
#include "app/support/ticket_detail_page_controller.h"

#include <QPointer>
#include <QVariantMap>

#include "app/common/base/shown_text.h"
#include "app/common/scheduler.h"
#include "app/l10n/app_localizations.h"
#include "app/pages/account_services.h"
#include "app/support/formats.h"

namespace app::support {

namespace {
const l10n::AppLocalizations& detailTexts() { return l10n::appLocalizations(); }
}  // namespace

TicketDetailPageController::TicketDetailPageController(QObject* parent)
    : TicketDetailPageController(supportServices(), parent) {}

TicketDetailPageController::TicketDetailPageController(SupportServices services, QObject* parent)
    : QObject(parent), s_(std::move(services)) {
  // The getters build their texts when read, so repeating changed is enough to bring them up in
  // the new language.
  l10n::followLocale(this, &TicketDetailPageController::changed);
}

TicketDetailPageController::~TicketDetailPageController() {
  if (retry_ && s_.scheduler) s_.scheduler->cancel(retry_);
}

void TicketDetailPageController::setTicketId(qint64 id) {
  if (id == ticketId_) return;
  // Storing the id loads nothing: the ticket on show stays until fetchTicketDetail() is called.
  ticketId_ = id;
  emit changed();
}

QString TicketDetailPageController::subject() const {
  return ticket_ ? QString::fromStdString(ticket_->subject) : QString();
}
QString TicketDetailPageController::statusText() const {
  return ticket_ ? QString::fromStdString(models::ticketStatusText(ticket_->status)) : QString();
}
QString TicketDetailPageController::levelLine() const {
  return ticket_ ? detailTexts().priority() + ':' + QString::fromStdString(models::ticketLevelText(ticket_->level)) : QString();
}
QString TicketDetailPageController::created() const { return ticket_ ? detailTime(ticket_->createdAt) : QString(); }

QVariantList TicketDetailPageController::messages() const {
  QVariantList out;
  if (!ticket_ || !ticket_->messages) return out;
  for (const models::TicketMessage& m : *ticket_->messages)
    // A reply is read like release notes: long, yet never longer than a view lays out at once.
    out.push_back(QVariantMap{{"text", common::cutForShowing(QString::fromStdString(m.message), api::kShownNotesCharacters, api::kShownNotesLines)}, {"time", detailTime(m.createdAt)}, {"isMe", m.isMe}});
  return out;
}

void TicketDetailPageController::setReplyText(const QString& v) {
  if (v == replyText_) return;
  replyText_ = v;
  emit changed();
}

void TicketDetailPageController::fetchTicketDetail() {
  if (!s_.complete()) return;
  // Cancelling stops a try that still waits for its pause; a request already sent is dropped by
  // the serial check in attempt() instead. ticket_ is kept, so loaded() stays true during a
  // refresh.
  if (retry_) s_.scheduler->cancel(retry_);
  retry_ = 0;
  loading_ = true;
  errorText_.reset();
  emit changed();
  attempt(++serial_, 1);
}

// n counts from 1. With kAttempts at 3, failures at n = 1 and n = 2 each book another try, and a
// failure at n = 3 sets the error, so two pauses add up to 2 s. loading_ stays true throughout.
void TicketDetailPageController::attempt(int serial, int n) {
  pages::whenDone(s_.panel->fetchTicketDetail(ticketId_),
                  [self = QPointer(this), serial, n](const api::Result<models::Ticket>& r) {
                    if (!self || serial != self->serial_) return;
                    // An answer without a ticket in it is tried again just like a failed one.
                    if (r && r.data) {
                      self->ticket_ = *r.data;
                      self->loading_ = false;
                      emit self->changed();
                      return;
                    }
                    if (n < kAttempts) {
                      self->retry_ = self->s_.scheduler->start(kRetryPause, [self, serial, n] {
                        if (!self) return;
                        // The id is spent once the pause is over; at 0, a later fetch or the
                        // destructor has nothing to cancel.
                        self->retry_ = 0;
                        self->attempt(serial, n + 1);
                      });
                      return;
                    }
                    self->errorText_ = pages::shownError(r.error());
                    self->loading_ = false;
                    emit self->changed();
                  });
}

void TicketDetailPageController::submitReply() {
  // Only the spacing holds a reply back: the sending flag disables the
  // button, while Enter in the field still sends.
  if (!s_.complete() || !actions_.accept(s_.now())) return;
  const QString text = replyText_.trimmed();
  if (text.isEmpty()) return;
  sending_ = true;
  emit changed();
  pages::whenDone(s_.panel->replyTicket(ticketId_, text.toStdString()), [self = QPointer(this)](const api::Result<bool>& r) {
    if (!self) return;
    self->sending_ = false;
    if (r && r.data.value_or(false)) {
      self->replyText_.clear();
      emit self->changed();
      self->fetchTicketDetail();
      return;
    }
    // A failure, or a reply the panel refused: the typed text stays.
    QString why = detailTexts().replyFailed();
    // A refusal carries no error text, so the colon and the reason are added just for a failed
    // call.
    if (!r) why += QLatin1Char(':') + pages::shownError(r.error());
    emit self->changed();
    self->s_.notify(why, Tone::failure);
  });
}

void TicketDetailPageController::closeTicket() {
  // open() is asked before accept(), so pressing close on a ticket that is not open does not use
  // up the spacing.
  if (!s_.complete() || !open() || !actions_.accept(s_.now())) return;
  pages::whenDone(s_.panel->closeTicket(ticketId_), [self = QPointer(this)](const api::Result<bool>& r) {
    if (!self) return;
    if (r && r.data.value_or(false)) {
      self->s_.notify(detailTexts().ticketClosed(), Tone::success);
      emit self->closeRequested(true);
      return;
    }
    QString why = detailTexts().failedToCloseTicket();
    if (!r) why += QLatin1Char(':') + pages::shownError(r.error());
    self->s_.notify(why, Tone::failure);
  });
}

}  // namespace app::support
