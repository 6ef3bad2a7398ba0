/*
 * Turns the app's dialog requests into Qt signals and completes the matching futures when the view
 * answers. `open` files a started promise in `pending_` under a fresh id, and the show methods
 * emit that id with the dialog's texts. `finish` looks the id up and completes the promise. The id
 * is the only link between a request and its answer, so the view must pass it back unchanged.
 */
#include "app/views/dialog_service.h"

#include <QVariant>

#include "app/common/base/shown_text.h"

namespace app::views {

QmlDialogService::~QmlDialogService() {
  // Dialogs still open when the views go end as dismissed.
  for (auto& [id, promise] : pending_) {
    promise->addResult(std::nullopt);
    promise->finish();
  }
}

std::pair<int, QFuture<std::optional<bool>>> QmlDialogService::open() {
  const int id = next_++;
  auto promise = std::make_shared<QPromise<std::optional<bool>>>();
  promise->start();
  QFuture<std::optional<bool>> future = promise->future();
  pending_[id] = std::move(promise);
  return {id, future};
}

QFuture<std::optional<bool>> QmlDialogService::showMessage(const common::MessageDialog& dialog) {
  // The entry is in `pending_` before the signal goes out, so a slot that answers during the emit
  // already finds its id.
  auto [id, future] = open();
  // The message is often a failure's text from outside (the engine, the panel): cut as every such text.
  emit messageRequested(id, common::shownText(QString::fromStdString(dialog.title)),
                        common::shownText(QString::fromStdString(dialog.message)),
                        dialog.cancelable, QString::fromStdString(dialog.cancelText),
                        QString::fromStdString(dialog.confirmText));
  return future;
}

QFuture<std::optional<bool>> QmlDialogService::showUpdate(const common::UpdateDialog& dialog) {
  auto [id, future] = open();
  emit updateRequested(id, QString::fromStdString(dialog.title), QString::fromStdString(dialog.version),
                       QString::fromStdString(dialog.platform), QString::fromStdString(dialog.notes),
                       QString::fromStdString(dialog.cancelText), QString::fromStdString(dialog.downloadText));
  return future;
}

void QmlDialogService::finish(int id, const QVariant& result) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // Taken out of the map before completing: a continuation may run inside the promise's
  // `finish()`, and it must find this id gone and the map free to change. A second answer to the
  // same id ends at the lookup above.
  auto promise = std::move(it->second);
  pending_.erase(it);
  std::optional<bool> answer;
  // Undefined and null both leave the answer empty, so a dismissal stays distinct from an explicit
  // false.
  if (result.isValid() && !result.isNull()) answer = result.toBool();
  promise->addResult(answer);
  promise->finish();
}

}  // namespace app::views
