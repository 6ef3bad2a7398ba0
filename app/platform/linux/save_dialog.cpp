#include "app/platform/linux/save_dialog.h"

#include <QDir>
#include <QFileDialog>

#include "app/common/future.h"

namespace app::platform::linux {

QFuture<std::optional<std::string>> FileSaveDialog::ask(const std::string& fileName, const std::string& directory) {
  // The dialog starts in the folder only when it exists (a fresh home has no
  // Downloads yet); else it would open elsewhere with the folder in the name.
  QDir().mkpath(QString::fromStdString(directory));
  auto* dialog = new QFileDialog(nullptr, QString(), QString::fromStdString(directory));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->selectFile(QDir(QString::fromStdString(directory)).filePath(QString::fromStdString(fileName)));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  current_ = dialog;
  common::Completer<std::optional<std::string>> chosen;
  QObject::connect(dialog, &QFileDialog::finished, dialog, [this, dialog, chosen](int result) mutable {
    const QStringList files = dialog->selectedFiles();
    if (current_ == dialog) current_ = nullptr;
    if (result == QDialog::Accepted && !files.isEmpty()) {
      chosen.complete(files.front().toStdString());
    } else {
      chosen.complete(std::nullopt);
    }
  });
  dialog->open();
  return chosen.future();
}

}  // namespace app::platform::linux
