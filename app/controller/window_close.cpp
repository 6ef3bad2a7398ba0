/*
 * Turns a close event of the window into a controller call: an event filter swallows the event and
 * picks `handleBackOrExit` or `handleExit` by whether there is a tray.
 */
#include "app/controller/window_close.h"

#include <QEvent>
#include <QObject>

#include "app/controller/app_controller.h"

namespace app::controller {

namespace {

class CloseFilter final : public QObject {
 public:
  CloseFilter(AppController& controller, bool hasTray, QObject* parent)
      : QObject(parent), controller_(controller), hasTray_(hasTray) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
    event->ignore();
    // Without a tray a hidden window could not be brought back: closing leaves.
    if (hasTray_) {
      controller_.handleBackOrExit();
    } else {
      controller_.handleExit();
    }
    // True ends delivery here, so the window's own close handling does not see the event.
    return true;
  }

 private:
  AppController& controller_;
  bool hasTray_;
};

}  // namespace

void routeWindowClose(QObject& window, AppController& controller, bool hasTray) {
  // The window is the filter's parent and deletes it; `controller` is held by reference and must
  // outlive the filter.
  window.installEventFilter(new CloseFilter(controller, hasTray, &window));
}

}  // namespace app::controller
