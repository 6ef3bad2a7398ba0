#pragma once

// The modal dialogs of the app as its state and controller call them. The
// views implement it; tests use the fake of app/testing.

#include <QFuture>

#include <optional>
#include <string>

namespace app::common {

/// A common message dialog: a title, the message as selectable text, a cancel
/// button (closing with false) when `cancelable`, and a confirm button (true).
struct MessageDialog {
  std::string title;
  std::string message;
  bool cancelable = true;
  std::string cancelText;
  std::string confirmText;
  bool operator==(const MessageDialog&) const = default;
};

/// The offer of a new app version: a header band with `title` in bold and,
/// under it, `version` followed by " (", `platform` and ")"; the release notes
/// in a scrolling area; a cancel button (false) and a download button (true).
struct UpdateDialog {
  std::string title;
  std::string version;
  std::string platform;
  std::string notes;
  std::string cancelText;
  std::string downloadText;
  bool operator==(const UpdateDialog&) const = default;
};

class DialogService {
 public:
  virtual ~DialogService() = default;
  /// Shows the dialog, dismissible by a tap outside; true for confirm, false
  /// for cancel, none when dismissed.
  virtual QFuture<std::optional<bool>> showMessage(const MessageDialog& dialog) = 0;
  /// Shows the update offer, dismissible as a message dialog is; true for
  /// download, false for cancel, none when dismissed.
  virtual QFuture<std::optional<bool>> showUpdate(const UpdateDialog& dialog) = 0;
};

}  // namespace app::common
