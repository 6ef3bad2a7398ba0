#pragma once

// The dialog service of the views: each dialog the state asks for is handed
// to the root view as a request with an id; the view shows it (a message as
// a common dialog, an update offer as its own dialog) and answers with `finish`.

#include <QObject>
#include <QPromise>

#include <map>
#include <memory>

#include "app/common/dialog_service.h"

namespace app::views {

class QmlDialogService final : public QObject, public common::DialogService {
  Q_OBJECT

 public:
  explicit QmlDialogService(QObject* parent = nullptr) : QObject(parent) {}
  ~QmlDialogService() override;

  QFuture<std::optional<bool>> showMessage(const common::MessageDialog& dialog) override;
  QFuture<std::optional<bool>> showUpdate(const common::UpdateDialog& dialog) override;
  /// The view's answer: true (confirm), false (cancel) or undefined (dismissed).
  Q_INVOKABLE void finish(int id, const QVariant& result);
  std::size_t pending() const { return pending_.size(); }

 signals:
  void messageRequested(int id, const QString& title, const QString& message, bool cancelable,
                        const QString& cancelText, const QString& confirmText);
  void updateRequested(int id, const QString& title, const QString& version, const QString& platform,
                       const QString& notes, const QString& cancelText, const QString& downloadText);

 private:
  /// A new pending request: its id and the future its `finish` completes.
  std::pair<int, QFuture<std::optional<bool>>> open();

  int next_ = 1;
  std::map<int, std::shared_ptr<QPromise<std::optional<bool>>>> pending_;
};

}  // namespace app::views
