#pragma once

// The window's events and the host's window-extension calls: a finished move
// stores only top and left, a finished resize only width and height; close
// goes to the controller's back-or-exit (which hides the window when
// minimizeOnExit is on), and the host's "shouldTerminate" runs the full exit.
// It also keeps launch at login in step with the `autoLaunch` setting.

#include <QFuture>
#include <QObject>

#include <functional>
#include <optional>

#include "app/common/platform.h"
#include "app/common/window_ext.h"
#include "app/models/config.h"

namespace app::common {
class Debouncer;
}

namespace app::home {

struct WindowHooks {
  std::function<models::WindowProps()> windowProps;
  std::function<void(const models::WindowProps&)> setWindowProps;
  std::function<void()> savePreferencesDebounce;
  std::function<void()> pauseRender;
  std::function<void()> resumeRender;
  std::function<QFuture<void>()> handleBackOrExit;
  std::function<QFuture<void>()> handleExit;
  std::function<void(const std::string&)> log;
  /// The `autoLaunch` setting, and what makes launch at login match it.
  std::function<bool()> autoLaunch;
  std::function<void(bool)> updateAutoLaunch;
  /// The debouncer of the launch-at-login update; at once when none.
  common::Debouncer* debouncer = nullptr;
};

class WindowManager final : public QObject, public common::WindowEvents, public common::WindowExtListener {
  Q_OBJECT
 public:
  /// Registers with `channel` (when given) until destroyed.
  explicit WindowManager(WindowHooks hooks, common::WindowExtManager* channel = nullptr, QObject* parent = nullptr);
  ~WindowManager() override;

  void moved(double top, double left) override;
  void resized(double width, double height) override;
  void minimized() override;
  void restored() override;
  void focused() override;
  void closeRequested() override;
  void onShouldTerminate() override;

  /// The settings changed: a new `autoLaunch` value updates launch at login 600 ms later.
  void appSettingChanged();

 private:
  WindowHooks hooks_;
  common::WindowExtManager* channel_;
  std::optional<bool> autoLaunch_;
};

}  // namespace app::home
