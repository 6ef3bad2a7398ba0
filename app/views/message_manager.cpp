/*
 * Moves toasts from queue_ to shown_ and off again, with a timer in timers_ for the shown one.
 * Posting and removal both end in processQueue(), so a toast starts either when it is posted to an
 * idle manager or when the one before it ends. A withdrawn toast leaves through the same removal
 * as an expired one.
 */
#include "app/views/message_manager.h"

#include <algorithm>

#include "app/common/base/shown_text.h"
#include "app/common/print.h"
#include "app/common/utils.h"

namespace app::views {

MessageManager::MessageManager(common::Scheduler* scheduler, QObject* parent)
    : QObject(parent), scheduler_(scheduler ? scheduler : &common::appScheduler()) {}

MessageManager::~MessageManager() {
  // The callbacks hold a bare pointer to this manager, so none may stay scheduled after it.
  for (const auto& [id, timer] : timers_) scheduler().cancel(timer);
}

common::Scheduler& MessageManager::scheduler() const { return *scheduler_; }

void MessageManager::message(const QString& text) {
  if (text.isEmpty()) return;
  models::CommonMessage m;
  m.id = common::utils().uuidV4();
  // Messages carry outside texts (engine errors, log lines, panel replies): cut as every such text.
  m.text = common::shownText(text).toStdString();
  common::commonPrint().log("message: " + m.text);
  queue_.push_back(std::move(m));
  processQueue();
}

void MessageManager::processQueue() {
  // This check is what keeps shown_ at one message.
  if (!shown_.empty() || queue_.empty()) return;
  models::CommonMessage m = std::move(queue_.front());
  queue_.pop_front();
  // The id and the duration are copied out before m is moved from.
  const std::string id = m.id;
  const auto duration = m.duration;
  shown_.push_back(std::move(m));
  timers_[id] = scheduler().start(duration, [this, id] { removeMessage(id); });
  emit shownChanged();
}

void MessageManager::removeMessage(const std::string& id) {
  if (const auto it = timers_.find(id); it != timers_.end()) {
    scheduler().cancel(it->second);
    timers_.erase(it);
  }
  std::erase_if(shown_, [&id](const models::CommonMessage& m) { return m.id == id; });
  // Emitted before the next toast is taken, so listeners see an empty moment between two toasts.
  emit shownChanged();
  processQueue();
}

void MessageManager::cancelMessage(const QString& id) {
  const std::string key = id.toStdString();
  std::erase_if(queue_, [&key](const models::CommonMessage& m) { return m.id == key; });
  // A waiting message has no timer, so erasing it from the queue above is enough and no signal is
  // sent.
  if (timers_.contains(key)) removeMessage(key);
}

QString MessageManager::current() const {
  return shown_.empty() ? QString() : QString::fromStdString(shown_.back().text);
}

QString MessageManager::currentId() const {
  return shown_.empty() ? QString() : QString::fromStdString(shown_.back().id);
}

}  // namespace app::views
