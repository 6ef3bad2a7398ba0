#include "app/common/platform.h"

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

bool Window::init(int version, const models::WindowProps& props, const LockAttempt& lock) {
  if (const auto status = exitStatusForLock(lock)) {
    exitProcess(*status);
    return false;
  }
  prepare(windowOptions(props, version));
  return true;
}

void Window::show() {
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
