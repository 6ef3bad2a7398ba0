#include "app/home/window_manager.h"

namespace app::home {

void WindowManager::moved(double top, double left) {
  models::WindowProps p = hooks_.windowProps();
  p.top = top;
  p.left = left;
  hooks_.setWindowProps(p);
}

void WindowManager::resized(double width, double height) {
  models::WindowProps p = hooks_.windowProps();
  p.width = width;
  p.height = height;
  hooks_.setWindowProps(p);
}

void WindowManager::minimized() {
  if (hooks_.savePreferencesDebounce) hooks_.savePreferencesDebounce();
  if (hooks_.log) hooks_.log("minimize");
  if (hooks_.pauseRender) hooks_.pauseRender();
}

void WindowManager::restored() {
  if (hooks_.log) hooks_.log("restore");
  if (hooks_.resumeRender) hooks_.resumeRender();
}

void WindowManager::focused() {
  if (hooks_.log) hooks_.log("focus");
  if (hooks_.resumeRender) hooks_.resumeRender();
}

QFuture<void> WindowManager::closeRequested() {
  return hooks_.handleBackOrExit ? hooks_.handleBackOrExit() : QtFuture::makeReadyFuture();
}

QFuture<void> WindowManager::windowExtCall(const QString& method) {
  if (method == QLatin1String("shouldTerminate") && hooks_.handleExit) return hooks_.handleExit();
  return QtFuture::makeReadyFuture();  // "taskbarCreated" and anything else: nothing to do
}

}  // namespace app::home
