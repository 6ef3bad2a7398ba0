/*
 * Holds the decisions about the window and the tray that need no desktop calls. At start-up `init`
 * checks the lock, bounds the stored window record, turns it into options and hands these to the
 * virtual `prepare`. Showing and hiding wrap the virtual calls with the render pause, and the tray
 * menu is computed from the state alone.
 */
#include "app/common/platform.h"

#include <algorithm>
#include <cmath>

#include "app/common/print.h"
#include "app/common/render.h"

namespace app::common {

WindowOptions windowOptions(const models::WindowProps& props, int version) {
  WindowOptions o;
  o.width = props.width;
  o.height = props.height;
  o.titleBarHidden = version > 10;
  return o;
}

models::WindowProps boundedWindowProps(const models::WindowProps& props, const std::optional<ScreenArea>& available) {
  const models::WindowProps defaults;
  const WindowOptions least;
  auto side = [](double stored, double fallback, double minimum, std::optional<double> most) {
    // With a default of 800 and a minimum of 380, a stored NaN or -5 becomes 800. A stored 1000 on
    // a 900 wide area becomes 900, and on a 300 wide area 380, because the minimum wins over the
    // screen.
    double v = std::isfinite(stored) && stored > 0 ? stored : fallback;
    if (most && *most > 0) v = std::min(v, std::max(*most, minimum));
    return std::max(v, minimum);
  };
  auto place = [](const std::optional<double>& at) { return at && std::isfinite(*at) ? at : std::nullopt; };
  models::WindowProps out = props;
  out.width = side(props.width, defaults.width, least.minWidth,
                   available ? std::optional<double>(available->width) : std::nullopt);
  out.height = side(props.height, defaults.height, least.minHeight,
                    available ? std::optional<double>(available->height) : std::nullopt);
  out.top = place(props.top);
  out.left = place(props.left);
  return out;
}

bool Window::init(int version, const models::WindowProps& props, const LockAttempt& lock) {
  if (const auto status = exitStatusForLock(lock)) {
    exitProcess(*status);
    // An implementation of `exitProcess` may return, as a test's does; leaving here keeps the
    // window from being prepared without the lock.
    return false;
  }
  prepare(windowOptions(boundedWindowProps(props, availableArea()), version));
  return true;
}

void Window::show() {
  // Rendering resumes before the window appears, so it is not shown while still paused; `hide`
  // likewise pauses first.
  if (render_ != nullptr) render_->resume();
  showWindow();
}

void Window::hide() {
  if (render_ != nullptr) render_->pause();
  hideWindow();
}

std::optional<bool> Window::isVisible() const {
  const std::optional<bool> v = visible();
  commonPrint().log(std::string("window visible check: ") + (v ? (*v ? "true" : "false") : "null"));
  return v;
}

std::vector<TrayMenuItem> trayMenu(const models::TrayState& state) {
  using A = TrayMenuItem::Action;
  // A stopped proxy gives five entries; a running one gives eight, with the three extra ones right
  // after "show".
  std::vector<TrayMenuItem> items{{A::show, false, false, {}}};
  if (state.isStart) {
    items.push_back({A::tun, true, state.tunEnable, "TUN"});
    items.push_back({A::systemProxy, true, state.systemProxy, "System proxy"});
    items.push_back({A::separator, false, false, {}});
  }
  items.push_back({A::autoLaunch, true, state.autoLaunch, {}});
  items.push_back({A::copyEnvVar, false, false, {}});
  items.push_back({A::separator, false, false, {}});
  items.push_back({A::exit, false, false, {}});
  return items;
}

}  // namespace app::common
