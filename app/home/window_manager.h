#pragma once

// The window's events and the host's window-extension calls: a finished move
// stores only top and left, a finished resize only width and height; close
// goes to the controller's back-or-exit (which hides the window when
// minimizeOnExit is on), and the host's "shouldTerminate" runs the full exit.

#include <QFuture>
#include <QObject>
#include <QString>

#include <functional>

#include "app/models/config.h"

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
};

class WindowManager : public QObject {
  Q_OBJECT
 public:
  explicit WindowManager(WindowHooks hooks, QObject* parent = nullptr) : QObject(parent), hooks_(std::move(hooks)) {}

  void moved(double top, double left);
  void resized(double width, double height);
  void minimized();
  void restored();
  void focused();
  QFuture<void> closeRequested();
  /// A call on the "window_ext" channel; unknown methods are ignored.
  QFuture<void> windowExtCall(const QString& method);

 private:
  WindowHooks hooks_;
};

}  // namespace app::home
