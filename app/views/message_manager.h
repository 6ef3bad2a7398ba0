#pragma once

// The toasts of the root view: each message is queued with a fresh id and a
// display time of 3 s and written to the app logger; one is shown at a time,
// in posting order, and the next follows as soon as the shown one ends or
// is withdrawn.

#include <QObject>
#include <QString>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app/common/scheduler.h"
#include "app/models/common.h"

namespace app::views {

class MessageManager final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString current READ current NOTIFY shownChanged)
  Q_PROPERTY(QString currentId READ currentId NOTIFY shownChanged)

 public:
  /// Timers on `scheduler` (the app's when none).
  explicit MessageManager(common::Scheduler* scheduler = nullptr, QObject* parent = nullptr);
  /// Pending removals are dropped without running.
  ~MessageManager() override;

  /// Queues a toast; an empty text does nothing.
  Q_INVOKABLE void message(const QString& text);
  /// Withdraws the message with `id`, waiting or shown (the close button and the swipe).
  Q_INVOKABLE void cancelMessage(const QString& id);

  /// The text and id of the shown message; empty when none is shown.
  QString current() const;
  QString currentId() const;
  const std::vector<models::CommonMessage>& shown() const { return shown_; }
  const std::deque<models::CommonMessage>& queue() const { return queue_; }

 signals:
  void shownChanged();

 private:
  void processQueue();
  void removeMessage(const std::string& id);
  common::Scheduler& scheduler() const;

  common::Scheduler* scheduler_;
  std::deque<models::CommonMessage> queue_;
  std::vector<models::CommonMessage> shown_;  // at most one
  std::map<std::string, common::Scheduler::TimerId> timers_;
};

}  // namespace app::views
