#include "app/views/message_manager.h"

#include "app/common/print.h"
#include "app/common/utils.h"

namespace app::views {

void MessageManager::message(const QString& text) {
  if (text.isEmpty()) return;
  models::CommonMessage m;
  m.id = common::utils().uuidV4();
  m.text = text.toStdString();
  common::commonPrint().log("message: " + m.text);
  queue_.push_back(std::move(m));
  if (queue_.size() == 1) emit currentChanged();
}

void MessageManager::shown() {
  if (queue_.empty()) return;
  queue_.pop_front();
  emit currentChanged();
}

}  // namespace app::views
