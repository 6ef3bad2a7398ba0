/*
 * Asks for a target path through the save dialog, then writes the bytes there, turning error texts
 * into failed futures.
 */
#include "app/common/file_picker.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>

namespace app::common {

std::string writeChosenFile(const std::string& path, const QByteArray& bytes) {
  const QString file = QString::fromStdString(path);
  if (!QDir().mkpath(QFileInfo(file).absolutePath())) return "cannot make the folder of " + path;
  QSaveFile out(file);
  // QSaveFile writes to a temporary file and replaces the target on commit, so a failed write
  // leaves an existing file as it was.
  if (out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size() && out.commit()) return {};
  return "cannot write " + path + ": " + out.errorString().toStdString();
}

QFuture<std::optional<std::string>> FilePicker::saveFile(const std::string& fileName, const QByteArray& bytes) {
  const PathResult dir = downloadsDir_();
  if (!dir.has_value()) {
    return QtFuture::makeExceptionalFuture<std::optional<std::string>>(
        std::make_exception_ptr(std::runtime_error(dir.error())));
  }
  // The bytes are captured by value because the answer may come after the caller's reference has
  // ended.
  return dialog_.ask(fileName, *dir).then([bytes](const std::optional<std::string>& path) {
    if (path) {
      if (const std::string error = writeChosenFile(*path, bytes); !error.empty()) throw std::runtime_error(error);
    }
    return path;
  });
}

}  // namespace app::common
