#pragma once

// The toasts of the root view: each message is queued with a fresh id and a
// display time of 3 s, written to the app logger, and shown one at a time.

#include <QObject>
#include <QString>

#include <deque>

#include "app/models/common.h"

namespace app::views {

class MessageManager final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString current READ current NOTIFY currentChanged)
  Q_PROPERTY(int durationMs READ durationMs NOTIFY currentChanged)

 public:
  explicit MessageManager(QObject* parent = nullptr) : QObject(parent) {}

  /// Queues a toast; an empty text does nothing.
  Q_INVOKABLE void message(const QString& text);
  /// The view has shown the current toast for its time: the next one follows.
  Q_INVOKABLE void shown();
  QString current() const { return queue_.empty() ? QString() : QString::fromStdString(queue_.front().text); }
  int durationMs() const { return queue_.empty() ? 0 : static_cast<int>(queue_.front().duration.count()); }
  const std::deque<models::CommonMessage>& queue() const { return queue_; }

 signals:
  void currentChanged();

 private:
  std::deque<models::CommonMessage> queue_;
};

}  // namespace app::views
