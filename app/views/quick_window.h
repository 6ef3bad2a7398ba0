#pragma once

// The app's window on a Qt Quick window: the start-up's window step stores
// the size and the minimum size, which the root view's window takes when it
// is created; show and hide act on it from then on. The window's own events
// go to the `WindowEvents` given: a move or resize once none has followed
// for `kSettle`, minimise and restore, focus, and close requests (the close
// button, or the close shortcut typed while the window has the focus), which
// never close the window themselves.

#include <QKeyCombination>
#include <QPointer>
#include <QQuickWindow>

#include <chrono>
#include <memory>
#include <optional>

#include "app/common/platform.h"
#include "app/common/scheduler.h"

namespace app::views {

class QuickWindow final : public common::Window {
 public:
  /// A move or a resize counts as ended when no other has come for this long.
  static constexpr std::chrono::milliseconds kSettle{300};

  /// Timers on `scheduler` (the app's when none).
  explicit QuickWindow(common::Scheduler* scheduler = nullptr, common::Render* render = nullptr);
  ~QuickWindow() override;

  /// The root view's window; the stored options are applied to it.
  void attach(QQuickWindow* window);
  /// Where the window's events go; none drops them (a close is still refused).
  void setEvents(common::WindowEvents* events) { events_ = events; }
  /// The in-window shortcut that asks to close as the close button does; it
  /// works while the window has the focus.
  void setCloseShortcut(QKeyCombination key) { closeKey_ = key; }
  const std::optional<common::WindowOptions>& options() const { return options_; }
  /// The primary screen's available area (the window opens there).
  std::optional<common::ScreenArea> availableArea() const override;
  /// The status the start-up asked the process to end with, if any.
  std::optional<int> exitStatus;

 protected:
  void prepare(const common::WindowOptions& options) override;
  void showWindow() override;
  void hideWindow() override;
  std::optional<bool> visible() const override;
  void exitProcess(int status) override;

 private:
  class Filter;
  friend class Filter;
  void apply();
  /// (Re)starts the settle timer of a move or of a resize.
  void settle(common::Scheduler::TimerId& timer, bool move);
  common::Scheduler& scheduler() const;

  common::Scheduler* scheduler_;
  std::optional<common::WindowOptions> options_;
  QPointer<QQuickWindow> window_;
  std::unique_ptr<Filter> filter_;
  std::optional<QKeyCombination> closeKey_;
  common::WindowEvents* events_ = nullptr;
  common::Scheduler::TimerId moveTimer_ = 0;
  common::Scheduler::TimerId resizeTimer_ = 0;
  bool wantShown_ = false;
  bool minimized_ = false;
};

}  // namespace app::views
