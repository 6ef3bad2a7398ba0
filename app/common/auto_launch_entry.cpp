/*
 * Switches launch at login by creating or deleting one file, whose presence is the whole state;
 * nothing is cached, so a change made outside the app shows at the next query.
 */
#include "app/common/auto_launch_entry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "app/common/print.h"

namespace app::common {

bool EntryFileAutoLaunch::isEnabled() const { return QFileInfo(QString::fromStdString(path_)).isFile(); }

bool EntryFileAutoLaunch::setEnabled(bool enabled) {
  const QString path = QString::fromStdString(path_);
  if (!enabled) {
    // An entry that is already absent counts as success, so switching off twice is fine.
    if (!QFile::exists(path) || QFile::remove(path)) return true;
    commonPrint().log("launch at login: cannot remove " + path_, enums::LogLevel::warning);
    return false;
  }
  // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed write
  // leaves an earlier entry intact. The folder must exist before the open.
  QSaveFile file(path);
  const QByteArray bytes = QByteArray::fromStdString(content_);
  if (QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
      file.write(bytes) == bytes.size() && file.commit()) {
    return true;
  }
  commonPrint().log("launch at login: cannot write " + path_ + ": " + file.errorString().toStdString(),
                    enums::LogLevel::warning);
  return false;
}

}  // namespace app::common
