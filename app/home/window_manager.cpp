/*
 * Turns window events and the host's terminate call into calls on the hooks given at construction.
 * Geometry is read, changed and written back through them, so the fields an event does not carry
 * keep their stored values. The two geometry hooks are called without a test and must be set
 * before a move or resize arrives; the others may be left empty.
 */
#include "app/home/window_manager.h"

#include "app/common/function.h"

namespace app::home {

WindowManager::WindowManager(WindowHooks hooks, common::WindowExtManager* channel, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), channel_(channel) {
  // The value at start is the baseline, so a later change to some other setting is not taken for a
  // new autoLaunch value.
  if (hooks_.autoLaunch) autoLaunch_ = hooks_.autoLaunch();
  if (channel_) channel_->addListener(this);
}

WindowManager::~WindowManager() {
  if (channel_) channel_->removeListener(this);
}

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

void WindowManager::closeRequested() {
  // The controller decides: blocked → nothing, minimizeOnExit → save and hide
  // (a second launch or the view hot key brings the window back), else exit.
  if (hooks_.handleBackOrExit) (void)hooks_.handleBackOrExit();
}

void WindowManager::onShouldTerminate() {
  if (hooks_.handleExit) (void)hooks_.handleExit();
}

void WindowManager::appSettingChanged() {
  if (!hooks_.autoLaunch) return;
  const bool wanted = hooks_.autoLaunch();
  if (autoLaunch_ == wanted) return;
  // Recorded before the update has run: a switch back within the debouncer's wait still differs
  // from it and so replaces the pending call.
  autoLaunch_ = wanted;
  auto update = [update = hooks_.updateAutoLaunch, wanted] {
    if (update) update(wanted);
  };
  if (hooks_.debouncer) {
    hooks_.debouncer->call(enums::FunctionTag::autoLaunch, update);
  } else {
    update();
  }
}

}  // namespace app::home
