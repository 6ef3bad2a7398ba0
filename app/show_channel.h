#pragma once

// The running copy's window, shown again from a second launch: the first
// copy listens on a local socket beside its lock file, reachable by the same
// user only, and shows its window on a "show" line; the second copy, refused
// the lock, sends that line and ends.

#include <QObject>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

class QLocalServer;

namespace app {

/// The socket beside the lock file.
std::optional<std::string> showChannelPath();

/// The second copy: asks the copy listening at `path` to show its window;
/// true once the line was written, false when nothing answered within `wait`.
bool askRunningCopyToShow(const std::string& path, std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

/// The first copy's end: `show` runs for each "show" line from a process of this user.
class ShowChannel final : public QObject {
 public:
  explicit ShowChannel(std::function<void()> show, QObject* parent = nullptr);
  /// Listens at `path` (a stale socket there is removed: this copy holds the lock); false, logged, when it cannot.
  bool listen(const std::string& path);

 private:
  std::function<void()> show_;
  QLocalServer* server_;
};

}  // namespace app
