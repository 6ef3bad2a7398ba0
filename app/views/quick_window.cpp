#include "app/views/quick_window.h"

#include <QCoreApplication>

namespace app::views {

void QuickWindow::prepare(const common::WindowOptions& options) {
  options_ = options;
  apply();
}

void QuickWindow::attach(QQuickWindow* window) {
  window_ = window;
  apply();
}

void QuickWindow::apply() {
  if (!window_ || !options_) return;
  window_->setMinimumSize(QSize(static_cast<int>(options_->minWidth), static_cast<int>(options_->minHeight)));
  if (options_->width > 0 && options_->height > 0) {
    window_->resize(static_cast<int>(options_->width), static_cast<int>(options_->height));
  }
  if (wantShown_) window_->show();
}

void QuickWindow::showWindow() {
  wantShown_ = true;
  if (window_) {
    window_->show();
    window_->raise();
    window_->requestActivate();
  }
}

void QuickWindow::hideWindow() {
  wantShown_ = false;
  if (window_) window_->hide();
}

std::optional<bool> QuickWindow::visible() const {
  if (!window_) return std::nullopt;
  return window_->isVisible();
}

void QuickWindow::exitProcess(int status) {
  exitStatus = status;
  if (QCoreApplication::instance()) QCoreApplication::exit(status);
}

}  // namespace app::views
