#pragma once

// One ticket with its conversation: the reply while it is open and its close.
// A failed load is tried three times, 1 s apart; replies and closes are kept
// 2 s apart (a blank send counts) and are sent once.

#include <QObject>
#include <QString>
#include <QVariantList>

#include <chrono>
#include <optional>

#include "app/api/panel_client.h"
#include "app/models/ticket.h"
#include "app/support/support_services.h"

namespace app::support {

class TicketDetailPageController : public QObject {
  Q_OBJECT
  Q_PROPERTY(qint64 ticketId READ ticketId WRITE setTicketId NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(QString subject READ subject NOTIFY changed)
  Q_PROPERTY(int status READ status NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(int level READ level NOTIFY changed)
  Q_PROPERTY(QString levelLine READ levelLine NOTIFY changed)
  Q_PROPERTY(QString levelText READ levelText NOTIFY changed)
  Q_PROPERTY(QString created READ created NOTIFY changed)
  /// [{text, time, isMe}] in the panel's order.
  Q_PROPERTY(QVariantList messages READ messages NOTIFY changed)
  /// Open tickets take replies and offer the close button.
  Q_PROPERTY(bool open READ open NOTIFY changed)
  Q_PROPERTY(QString replyText READ replyText WRITE setReplyText NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)

 public:
  static constexpr std::chrono::milliseconds kSpacing{2000};
  static constexpr std::chrono::milliseconds kRetryPause{1000};
  static constexpr int kAttempts = 3;

  explicit TicketDetailPageController(QObject* parent = nullptr);
  explicit TicketDetailPageController(SupportServices services, QObject* parent = nullptr);
  ~TicketDetailPageController() override;

  qint64 ticketId() const { return ticketId_; }
  void setTicketId(qint64 id);
  bool loading() const { return loading_; }
  bool hasError() const { return errorText_.has_value(); }
  QString errorText() const { return errorText_.value_or(QString()); }
  bool loaded() const { return ticket_.has_value(); }
  QString subject() const;
  int status() const { return ticket_ ? int(ticket_->status) : 0; }
  QString statusText() const;
  int level() const { return ticket_ ? int(ticket_->level) : 0; }
  QString levelLine() const;
  QString levelText() const { return ticket_ ? QString::fromStdString(models::ticketLevelText(ticket_->level)) : QString(); }
  QString created() const;
  QVariantList messages() const;
  bool open() const { return ticket_ && ticket_->status == 0; }
  QString replyText() const { return replyText_; }
  void setReplyText(const QString& v);
  bool sending() const { return sending_; }

  /// Loads the ticket; also refresh, Retry, the pull.
  Q_INVOKABLE void fetchTicketDetail();
  /// Send and Enter in the reply field.
  Q_INVOKABLE void submitReply();
  /// The close button: closes without asking, then the page closes.
  Q_INVOKABLE void closeTicket();

 signals:
  void changed();
  /// The page closes with `result`.
  void closeRequested(bool result);

 private:
  void attempt(int serial, int n);

  SupportServices s_;
  qint64 ticketId_ = 0;
  bool loading_ = true;
  std::optional<QString> errorText_;
  std::optional<models::Ticket> ticket_;
  QString replyText_;
  bool sending_ = false;
  ActionSpacing actions_{kSpacing};
  // A newer fetch drops the attempts of an older one.
  int serial_ = 0;
  std::uint64_t retry_ = 0;
};

}  // namespace app::support
