#pragma once

// The ticket list: the account's tickets, the create form (a dialog whose
// answer the controller awaits) and the close with its confirmation. Accepted
// creates and closes are kept 2 s apart, counted from the press.

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QVariantList>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "app/api/panel_client.h"
#include "app/models/ticket.h"
#include "app/support/support_services.h"

namespace app::support {

/// The create form: checked when Create is pressed; its answer goes to the
/// list that opened it.
class TicketForm : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY changed)
  Q_PROPERTY(int level READ level WRITE setLevel NOTIFY changed)
  Q_PROPERTY(QString content READ content WRITE setContent NOTIFY changed)
  Q_PROPERTY(QString titleError READ titleError NOTIFY changed)
  Q_PROPERTY(QString contentError READ contentError NOTIFY changed)
  Q_PROPERTY(bool open READ open NOTIFY changed)

 public:
  using QObject::QObject;
  QString title() const { return title_; }
  void setTitle(const QString& v);
  int level() const { return level_; }
  void setLevel(int v);
  QString content() const { return content_; }
  void setContent(const QString& v);
  QString titleError() const { return titleError_; }
  QString contentError() const { return contentError_; }
  bool open() const { return promise_ != nullptr; }

  /// Empties the fields (Low) and waits for an answer: true once Create
  /// passed the checks, false for Cancel or a dismissal.
  QFuture<bool> ask();
  /// Create: checks both fields; with both set, answers true (the dialog closes).
  Q_INVOKABLE bool submit();
  /// Cancel, or the dialog dismissed.
  Q_INVOKABLE void cancel();

 signals:
  void changed();

 private:
  void answer(bool ok);
  QString title_, content_, titleError_, contentError_;
  int level_ = 0;
  std::shared_ptr<QPromise<bool>> promise_;
};

class TicketListPageController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  /// [{id, subject, level, levelLine ("Priority:高"), levelText ("高"), status, statusText, created, preview, hasPreview}].
  Q_PROPERTY(QVariantList tickets READ tickets NOTIFY changed)
  Q_PROPERTY(bool creating READ creating NOTIFY changed)
  Q_PROPERTY(bool closing READ closing NOTIFY changed)
  Q_PROPERTY(app::support::TicketForm* form READ form CONSTANT)

 public:
  static constexpr std::chrono::milliseconds kSpacing{2000};

  explicit TicketListPageController(QObject* parent = nullptr);
  explicit TicketListPageController(SupportServices services, QObject* parent = nullptr);

  bool loading() const { return loading_; }
  bool hasError() const { return errorText_.has_value(); }
  QString errorText() const { return errorText_.value_or(QString()); }
  QVariantList tickets() const { return shown_; }
  bool creating() const { return creating_; }
  bool closing() const { return closing_; }
  TicketForm* form() { return &form_; }

  /// Loads the list; also Retry, the pull, the return from a ticket.
  Q_INVOKABLE void fetchTickets();
  /// The add button: opens the form, sends a filled one, reloads on success.
  Q_INVOKABLE void createTicket();
  /// A card's close button: asks, then closes the ticket and reloads.
  Q_INVOKABLE void closeTicket(qint64 id);

 signals:
  void changed();
  /// The view shows the form's dialog.
  void formRequested();

 private:
  /// Runs a fetch; `then` after it, whatever its outcome.
  void fetchThen(std::function<void()> then);
  void finishAction(const api::Result<bool>& r, bool TicketListPageController::*flag, const QString& success);

  SupportServices s_;
  bool loading_ = true;
  std::optional<QString> errorText_;
  std::vector<models::Ticket> tickets_;
  QVariantList shown_;  // the rows of `tickets`, made once per list and locale
  QVariantList shownTickets() const;
  bool creating_ = false;
  bool closing_ = false;
  ActionSpacing actions_{kSpacing};
  TicketForm form_;
};

}  // namespace app::support
