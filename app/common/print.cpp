/*
 * Prefixes a line, prints it, and then passes it as a record to the receiver, either directly or
 * queued to the context's thread. The receiver and its context are set and copied together under
 * one mutex.
 */
#include "app/common/print.h"

#include <QDebug>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>

#include "app/common/base/datetime.h"
#include "app/common/base/time_ago.h"

namespace app::common {

void CommonPrint::log(std::string_view text, enums::LogLevel level) {
  std::string line(kPrefix);
  line += text;
  qDebug().noquote() << QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  Receiver receiver;
  QPointer<QObject> context;
  bool hasContext = false;
  {
    // Copied so that the receiver runs outside the lock; one that logs itself would otherwise
    // deadlock on the mutex.
    std::lock_guard lock(mu_);
    receiver = receiver_;
    context = context_;
    hasContext = hasContext_;
  }
  if (!receiver) return;
  models::Log record{level, std::move(line), showFull(DateTime::now())};
  if (hasContext && context == nullptr) return;  // the receiver's owner is gone
  if (!hasContext || context->thread() == QThread::currentThread()) {
    receiver(record);
    return;
  }
  QMetaObject::invokeMethod(
      context.data(), [receiver = std::move(receiver), record = std::move(record)] { receiver(record); },
      Qt::QueuedConnection);
}

void CommonPrint::setReceiver(Receiver receiver, QObject* context) {
  std::lock_guard lock(mu_);
  receiver_ = std::move(receiver);
  context_ = context;
  // A QPointer becomes null when its object dies, so this flag tells a destroyed context from none
  // given.
  hasContext_ = context != nullptr;
}

CommonPrint& commonPrint() {
  static CommonPrint instance;
  return instance;
}

}  // namespace app::common
