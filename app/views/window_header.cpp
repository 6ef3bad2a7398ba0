/*
 * Decides whether the window's top strip shows, from the system version and the layout, and passes
 * its gestures on to the window.
 */
#include "app/views/window_header.h"

#include <QWindow>

namespace app::views {

bool windowHeaderShown(int version, bool mobile) { return version > 10 && mobile; }

void WindowHeader::setVersion(int version) { update(version, mobile_); }

void WindowHeader::setMobile(bool mobile) { update(version_, mobile); }

void WindowHeader::update(int version, bool mobile) {
  // Compared across the change, so version 0 to 11 in the wide layout emits nothing.
  const bool before = shown();
  version_ = version;
  mobile_ = mobile;
  if (shown() != before) emit shownChanged();
}

void WindowHeader::toggleMaximize(QWindow* window) const {
  if (window == nullptr) return;
  if (window->windowStates() & Qt::WindowMaximized) {
    window->showNormal();
  } else {
    window->showMaximized();
  }
}

void WindowHeader::startDragging(QWindow* window) const {
  if (window != nullptr) window->startSystemMove();
}

WindowHeader& windowHeader() {
  // Left allocated on purpose: no QObject is destroyed during static destruction.
  static auto* header = new WindowHeader;
  return *header;
}

}  // namespace app::views
