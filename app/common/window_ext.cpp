/*
 * Turns a host call's method name into a member-function pointer and runs it over a copy of the
 * listener list. The manager keeps raw pointers and owns none of them, so a listener has to be
 * removed before it is destroyed.
 */
#include "app/common/window_ext.h"

#include <algorithm>

namespace app::common {

void WindowExtManager::addListener(WindowExtListener* listener) {
  // A null or already registered pointer is ignored, so one host call reaches a listener once.
  if (listener && std::ranges::find(listeners_, listener) == listeners_.end()) listeners_.push_back(listener);
}

void WindowExtManager::removeListener(WindowExtListener* listener) { std::erase(listeners_, listener); }

void WindowExtManager::handleCall(const QString& method) {
  void (WindowExtListener::*callback)() = nullptr;
  if (method == QLatin1String("taskbarCreated")) {
    callback = &WindowExtListener::onTaskbarCreated;
  } else if (method == QLatin1String("shouldTerminate")) {
    callback = &WindowExtListener::onShouldTerminate;
  } else {
    return;
  }
  // A listener may unregister itself (or others) while being called.
  const std::vector<WindowExtListener*> listeners = listeners_;
  for (WindowExtListener* l : listeners) {
    // The live list is asked again, since an earlier callback may have removed this listener.
    if (std::ranges::find(listeners_, l) != listeners_.end()) (l->*callback)();
  }
}

WindowExtManager& windowExtManager() {
  static WindowExtManager manager;
  return manager;
}

}  // namespace app::common
