#pragma once

// Saving a file where the user chooses: the platform's save dialog opens in
// the downloads directory with the file's name, and the bytes are written to
// the chosen path.

#include <QByteArray>
#include <QFuture>

#include <functional>
#include <optional>
#include <string>

#include "app/common/path.h"
#include "app/common/platform.h"

namespace app::common {

/// The platform's save dialog, with its default title and no filter of extensions.
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  /// The chosen path; none when the user cancels.
  virtual QFuture<std::optional<std::string>> ask(const std::string& fileName, const std::string& directory) = 0;
};

class FilePicker final : public Picker {
 public:
  FilePicker(SaveDialog& dialog, std::function<PathResult()> downloadsDir)
      : dialog_(dialog), downloadsDir_(std::move(downloadsDir)) {}

  /// Writes `bytes` over the chosen file, its missing folders made. A missing
  /// downloads directory or a failed write fails the future with its reason.
  QFuture<std::optional<std::string>> saveFile(const std::string& fileName, const QByteArray& bytes) override;

 private:
  SaveDialog& dialog_;
  std::function<PathResult()> downloadsDir_;
};

/// Writes `bytes` to `path` whole, making its missing folders; the error text, empty on success.
std::string writeChosenFile(const std::string& path, const QByteArray& bytes);

}  // namespace app::common
