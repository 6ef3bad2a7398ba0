#pragma once

// The app's window on a Qt Quick window: the start-up's window step stores
// the size and the minimum size, which the root view's window takes when it
// is created; show and hide act on it from then on.

#include <QPointer>
#include <QQuickWindow>

#include <optional>

#include "app/common/platform.h"

namespace app::views {

class QuickWindow final : public common::Window {
 public:
  using common::Window::Window;

  /// The root view's window; the stored options are applied to it.
  void attach(QQuickWindow* window);
  const std::optional<common::WindowOptions>& options() const { return options_; }
  /// The status the start-up asked the process to end with, if any.
  std::optional<int> exitStatus;

 protected:
  void prepare(const common::WindowOptions& options) override;
  void showWindow() override;
  void hideWindow() override;
  std::optional<bool> visible() const override;
  void exitProcess(int status) override;

 private:
  void apply();

  std::optional<common::WindowOptions> options_;
  QPointer<QQuickWindow> window_;
  bool wantShown_ = false;
};

}  // namespace app::views
