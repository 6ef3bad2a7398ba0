#pragma once

// The toolkit's save dialog (the desktop's own where the toolkit has one),
// opened without blocking the event loop.

#include "app/common/file_picker.h"

class QFileDialog;

namespace app::platform::linux {

class FileSaveDialog final : public common::SaveDialog {
 public:
  QFuture<std::optional<std::string>> ask(const std::string& fileName, const std::string& directory) override;
  /// The dialog now open, for tests; null when none is.
  QFileDialog* current() const { return current_; }

 private:
  QFileDialog* current_ = nullptr;
};

}  // namespace app::platform::linux
