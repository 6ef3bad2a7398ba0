#pragma once

// The host shell's calls on the "window_ext" channel: "taskbarCreated" and
// "shouldTerminate", without arguments and without a result, dispatched to
// the registered listeners in the order they registered.

#include <QString>

#include <vector>

namespace app::common {

class WindowExtListener {
 public:
  virtual ~WindowExtListener() = default;
  virtual void onTaskbarCreated() {}
  virtual void onShouldTerminate() {}
};

class WindowExtManager {
 public:
  /// The channel's name.
  static constexpr const char* kChannel = "window_ext";

  void addListener(WindowExtListener* listener);
  void removeListener(WindowExtListener* listener);
  /// One call from the host; methods other than the two are ignored.
  void handleCall(const QString& method);

 private:
  std::vector<WindowExtListener*> listeners_;
};

/// The process-wide channel, made on first use and kept for the whole run.
WindowExtManager& windowExtManager();

}  // namespace app::common
