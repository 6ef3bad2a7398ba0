/*
 * Connects the app's window interface to a Qt Quick window that may arrive later than the calls
 * made on it. Options and the wish to be shown are stored, and apply() puts them on the window
 * once both options and window are there. In the other direction, an event filter turns the
 * window's events into calls on events_, with moves and resizes held back by settle() until they
 * pause.
 */
#include "app/views/quick_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include <algorithm>

namespace app::views {

// Works directly on the owner's timers and flags. Returning true keeps an event from the window;
// other events pass on to it.
class QuickWindow::Filter final : public QObject {
 public:
  explicit Filter(QuickWindow& owner) : owner_(owner) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    QuickWindow& w = owner_;
    switch (event->type()) {
      case QEvent::Move: w.settle(w.moveTimer_, true); break;
      case QEvent::Resize: w.settle(w.resizeTimer_, false); break;
      case QEvent::WindowStateChange: {
        // This event also comes for maximising and full-screen, so the state is compared with the
        // last one seen and just a real change is reported.
        const bool minimized = w.window_ && (w.window_->windowStates() & Qt::WindowMinimized);
        if (minimized != w.minimized_) {
          w.minimized_ = minimized;
          if (w.events_) minimized ? w.events_->minimized() : w.events_->restored();
        }
        break;
      }
      case QEvent::FocusIn:
        if (w.events_) w.events_->focused();
        break;
      case QEvent::KeyPress: {
        // The close shortcut, taken here before the focused item sees it: a
        // window-wide shortcut of the application would need a widget window.
        const auto* key = static_cast<QKeyEvent*>(event);
        // The keypad flag is dropped and the rest must match exactly: Ctrl+W with the keypad flag
        // still fits a Ctrl+W shortcut, Ctrl+Shift+W does not.
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if (w.closeKey_ && key->key() == w.closeKey_->key() && mods == w.closeKey_->keyboardModifiers()) {
          // A held key's repeats make no new request but are still swallowed, so the focused item
          // does not get them.
          if (!key->isAutoRepeat() && w.events_) w.events_->closeRequested();
          return true;
        }
        break;
      }
      case QEvent::Close:
        // The window stays; what closing means is the app's to decide.
        event->ignore();
        if (w.events_) w.events_->closeRequested();
        return true;
      default: break;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QuickWindow& owner_;
};

// The app's scheduler is taken here, so that it is made before a window that
// lives as long as the process and so outlives it.
QuickWindow::QuickWindow(common::Scheduler* scheduler, common::Render* render)
    : common::Window(render),
      scheduler_(scheduler ? scheduler : &common::appScheduler()),
      filter_(std::make_unique<Filter>(*this)) {}

QuickWindow::~QuickWindow() {
  // window_ is a QPointer, so it reads as null if the window was destroyed first.
  if (window_) window_->removeEventFilter(filter_.get());
  for (common::Scheduler::TimerId t : {moveTimer_, resizeTimer_}) {
    if (t) scheduler().cancel(t);
  }
}

common::Scheduler& QuickWindow::scheduler() const { return *scheduler_; }

void QuickWindow::prepare(const common::WindowOptions& options) {
  options_ = options;
  apply();
}

void QuickWindow::attach(QQuickWindow* window) {
  if (window_) window_->removeEventFilter(filter_.get());
  window_ = window;
  if (window_) window_->installEventFilter(filter_.get());
  // prepare() and attach() may come in either order: whichever is second finds both parts present
  // and does the work.
  apply();
}

void QuickWindow::settle(common::Scheduler::TimerId& timer, bool move) {
  // Each new event restarts the wait, so a drag of many moves ends in one report.
  if (timer) scheduler().cancel(timer);
  timer = scheduler().start(kSettle, [this, &timer, move] {
    // Zero means that no timer is pending. The reference is to a member of this object, so it is
    // still valid when the callback runs.
    timer = 0;
    if (!window_ || !events_) return;
    if (move) {
      // The place is read now and not taken from the event, so the report gives the final one. The
      // top comes first, then the left.
      events_->moved(window_->y(), window_->x());
    } else {
      events_->resized(window_->width(), window_->height());
    }
  });
}

void QuickWindow::apply() {
  if (!window_ || !options_) return;
  // The start-up's window: out of full-screen, maximised and minimised, at the stored size.
  window_->setWindowStates(Qt::WindowNoState);
  window_->setMinimumSize(QSize(static_cast<int>(options_->minWidth), static_cast<int>(options_->minHeight)));
  if (options_->width > 0 && options_->height > 0) {
    window_->resize(static_cast<int>(options_->width), static_cast<int>(options_->height));
  }
  // Wholly on the screen: moved in where it would reach past the available area.
  if (const QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    const QRect at = window_->geometry();
    // QRect::right() is left + width - 1, hence the + 1. On an area from 0 to 1919, an 800 wide
    // window at 1500 moves to 1120; one wider than the area would get a negative x, which the max
    // turns into the left edge.
    const int x = std::max(area.left(), std::min(at.x(), area.right() + 1 - at.width()));
    const int y = std::max(area.top(), std::min(at.y(), area.bottom() + 1 - at.height()));
    if (x != at.x() || y != at.y()) window_->setPosition(x, y);
  }
  // Makes up for a showWindow() that came before the window was attached.
  if (wantShown_) window_->show();
}

std::optional<common::ScreenArea> QuickWindow::availableArea() const {
  const QScreen* screen = window_ && window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  const QRect area = screen->availableGeometry();
  if (area.isEmpty()) return std::nullopt;
  return common::ScreenArea{static_cast<double>(area.left()), static_cast<double>(area.top()),
                            static_cast<double>(area.width()), static_cast<double>(area.height())};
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
  // No value means that there is no window yet, which differs from a hidden one.
  if (!window_) return std::nullopt;
  return window_->isVisible();
}

void QuickWindow::exitProcess(int status) {
  // Stored first, because QCoreApplication::exit() has no effect unless an event loop is running.
  exitStatus = status;
  if (QCoreApplication::instance()) QCoreApplication::exit(status);
}

}  // namespace app::views
