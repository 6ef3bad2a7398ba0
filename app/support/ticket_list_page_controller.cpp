/*
 * Runs the ticket list with its two actions, creating and closing a ticket, and the form for a new
 * one. The form's ask() hands out a future that submit() or cancel() settles; createTicket() waits
 * for it before sending, as closeTicket() waits for a confirming dialog. Both actions end in
 * finishAction(), which reloads the list after a success before telling the user. The page reads
 * rows prepared in shown_, so these have to be rebuilt whenever tickets_ or the language changes.
 */
#include "app/support/ticket_list_page_controller.h"

#include <QPointer>
#include <QVariantMap>

#include "app/common/base/shown_text.h"
#include "app/common/dialog_service.h"
#include "app/l10n/app_localizations.h"
#include "app/pages/account_services.h"
#include "app/support/formats.h"

namespace app::support {

namespace {
const l10n::AppLocalizations& texts() { return l10n::appLocalizations(); }
}  // namespace

void TicketForm::setTitle(const QString& v) {
  if (v == title_) return;
  title_ = v;
  emit changed();
}
// Levels run from 0 to 2, and other values such as -1 or 3 become 0. The comparison comes after
// that, so setting -1 on a form already at 0 signals nothing.
void TicketForm::setLevel(int v) {
  // A choice of nothing counts as Low.
  v = v >= 0 && v <= 2 ? v : 0;
  if (v == level_) return;
  level_ = v;
  emit changed();
}
void TicketForm::setContent(const QString& v) {
  if (v == content_) return;
  content_ = v;
  emit changed();
}

QFuture<bool> TicketForm::ask() {
  // A question still open is answered with false first, so whoever waits for it is not left
  // hanging when the form starts afresh.
  if (promise_) answer(false);
  title_.clear();
  content_.clear();
  titleError_.clear();
  contentError_.clear();
  level_ = 0;
  // A set promise_ also marks the form as open: submit() and cancel() do nothing without it.
  promise_ = std::make_shared<QPromise<bool>>();
  promise_->start();
  QFuture<bool> f = promise_->future();
  emit changed();
  return f;
}

// Checks both fields in one go, so two blank fields show two errors at once. With an error the
// promise stays open and the user can correct the text and submit again.
bool TicketForm::submit() {
  if (!promise_) return false;
  titleError_ = title_.trimmed().isEmpty() ? texts().pleaseInputTicketTitle() : QString();
  contentError_ = content_.trimmed().isEmpty() ? texts().pleaseInputTicketContent() : QString();
  const bool ok = titleError_.isEmpty() && contentError_.isEmpty();
  if (ok) {
    // The trimmed texts are stored before the answer goes out, because createTicket() reads them
    // from the form once it hears true.
    title_ = title_.trimmed();
    content_ = content_.trimmed();
    answer(true);
  } else {
    emit changed();
  }
  return ok;
}

void TicketForm::cancel() {
  if (promise_) answer(false);
}

void TicketForm::answer(bool ok) {
  // Needs an open promise. Moving it out first leaves promise_ null, so a slot of changed that
  // calls cancel() or submit() cannot answer a second time.
  auto p = std::move(promise_);
  emit changed();
  // The result has to be added before finish(), since a finished promise takes no more results.
  p->addResult(ok);
  p->finish();
}

TicketListPageController::TicketListPageController(QObject* parent)
    : TicketListPageController(supportServices(), parent) {}

TicketListPageController::TicketListPageController(SupportServices services, QObject* parent)
    : QObject(parent), s_(std::move(services)) {
  // The rows are made once per list and locale: every binding of the page reads them.
  l10n::followLocale(this, [this] {
    shown_ = shownTickets();
    emit changed();
  });
}

QVariantList TicketListPageController::shownTickets() const {
  QVariantList out;
  for (const models::Ticket& t : tickets_) {
    QString preview;
    // The preview is the last message in the list. hasPreview tells a ticket without messages from
    // one whose last message is blank.
    if (t.messages && !t.messages->empty()) preview = common::shownText(QString::fromStdString(t.messages->back().message));
    out.push_back(QVariantMap{
        {"id", qint64(t.id)},
        {"subject", common::shownText(QString::fromStdString(t.subject))},
        {"level", qint64(t.level)},
        {"levelLine", texts().priority() + ':' + QString::fromStdString(models::ticketLevelText(t.level))},
        {"levelText", QString::fromStdString(models::ticketLevelText(t.level))},
        {"status", qint64(t.status)},
        {"statusText", QString::fromStdString(models::ticketStatusText(t.status))},
        {"created", listTime(t.createdAt)},
        {"preview", preview},
        {"hasPreview", t.messages && !t.messages->empty()},
    });
  }
  return out;
}

void TicketListPageController::fetchTickets() {
  fetchThen([] {});
}

// Reloads the list and then calls then, after a failure as well as a success, so a caller can rely
// on it to clear its flag.
void TicketListPageController::fetchThen(std::function<void()> then) {
  if (!s_.complete()) return;
  loading_ = true;
  errorText_.reset();
  emit changed();
  pages::whenDone(s_.panel->fetchTickets(),
                  [self = QPointer(this), then = std::move(then)](const api::Result<std::vector<models::Ticket>>& r) {
                    if (!self) return;
                    if (r) {
                      // A successful answer without data counts as an empty list. After a failure
                      // the old tickets and rows stay beside the error.
                      self->tickets_ = r.data.value_or(std::vector<models::Ticket>{});
                      self->shown_ = self->shownTickets();
                    }
                    else self->errorText_ = QString::fromStdString(r.error());
                    self->loading_ = false;
                    emit self->changed();
                    then();
                  });
}

// Shared by both actions: flag points to the member, creating_ or closing_, that marks the running
// one. After a success it stays set until the reload has ended, so the same action cannot start
// again on the old list.
void TicketListPageController::finishAction(const api::Result<bool>& r, bool TicketListPageController::*flag,
                                            const QString& success) {
  auto clear = [self = QPointer(this), flag] {
    if (!self) return;
    self->*flag = false;
    emit self->changed();
  };
  if (!r) {
    s_.notify(QString::fromStdString(r.error()), Tone::failure);
    return clear();
  }
  // A refusal (false) is left as it is: no message, no reload.
  if (!r.data.value_or(false)) return clear();
  fetchThen([self = QPointer(this), success, clear] {
    if (!self) return;
    self->s_.notify(success, Tone::success);
    clear();
  });
}

void TicketListPageController::createTicket() {
  // The spacing is asked first: a press while a request runs still counts.
  if (!s_.complete() || !actions_.accept(s_.now()) || creating_) return;
  // ask() comes before the signal, so the form is already blank and waiting for an answer when the
  // page opens it.
  QFuture<bool> answer = form_.ask();
  emit formRequested();
  pages::whenDone(answer, [self = QPointer(this)](bool ok) {
    if (!self || !ok) return;
    // Set once the form is submitted, not while it is open. Another press in the meantime
    // therefore gets past the check above, and ask() settles the earlier question with false.
    self->creating_ = true;
    emit self->changed();
    const TicketForm& f = self->form_;
    pages::whenDone(self->s_.panel->createTicket(f.title().toStdString(), f.level(), f.content().toStdString()),
                    [self](const api::Result<bool>& r) {
                      if (self) self->finishAction(r, &TicketListPageController::creating_, texts().ticketCreatedSuccessfully());
                    });
  });
}

void TicketListPageController::closeTicket(qint64 id) {
  // One flag serves the whole list, so closing one ticket holds back closing another until it is
  // done.
  if (!s_.complete() || !actions_.accept(s_.now()) || closing_) return;
  common::MessageDialog d;
  d.title = texts().closeTicket().toStdString();
  d.message = texts().confirmCloseTicket().toStdString();
  d.cancelText = texts().cancel().toStdString();
  d.confirmText = texts().confirm().toStdString();
  pages::whenDone(s_.dialogs->showMessage(d), [self = QPointer(this), id](const std::optional<bool>& ok) {
    // A dialog that ends without a choice gives an empty optional, which counts as a no here.
    if (!self || ok != true) return;
    self->closing_ = true;
    emit self->changed();
    pages::whenDone(self->s_.panel->closeTicket(id), [self](const api::Result<bool>& r) {
      if (self) self->finishAction(r, &TicketListPageController::closing_, texts().ticketClosed());
    });
  });
}

}  // namespace app::support
