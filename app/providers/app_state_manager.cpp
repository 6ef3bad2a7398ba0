/*
 * Turns lifecycle, brightness and pointer events, and the check signal, into calls on the
 * detection state and the hooks. A hook may be left empty: its action is then skipped, or, for
 * afterNextFrame, the work runs at once.
 */
#include "app/providers/app_state_manager.h"


namespace app::providers {

const char* lifecycleName(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive: return "resumed";
    case Qt::ApplicationInactive: return "inactive";
    case Qt::ApplicationHidden: return "hidden";
    case Qt::ApplicationSuspended: return "paused";
  }
  // Reached only by a value outside the four enumerators.
  return "inactive";
}

AppStateManager::AppStateManager(Computed<models::VM2<std::int64_t, bool>>& checkIp, DetectionState& detection,
                                 AppStateHooks hooks, QObject* parent)
    : QObject(parent), checkIp_(checkIp), detection_(detection), hooks_(std::move(hooks)) {
  connect(&checkIp_, &common::StateNode::changed, this, &AppStateManager::checkIpChanged);
  checkIpChanged();  // immediate delivery
}

void AppStateManager::checkIpChanged() {
  // Only the flag decides; the number just makes the value differ, so {1, false} starts nothing.
  if (checkIp_.value().b) detection_.startCheck();
}

void AppStateManager::lifecycleChanged(Qt::ApplicationState state) {
  if (hooks_.log) hooks_.log(lifecycleName(state));
  if (state != Qt::ApplicationActive) return;
  if (hooks_.resumeRender) hooks_.resumeRender();
  // The closure keeps this, so the manager must still exist when the frame comes.
  auto check = [this] { detection_.tryStartCheck(); };
  if (hooks_.afterNextFrame) hooks_.afterNextFrame(check);
  else check();
}

void AppStateManager::brightnessChanged() {
  if (!hooks_.updateBrightness) return;
  if (hooks_.afterNextFrame) hooks_.afterNextFrame(hooks_.updateBrightness);
  else hooks_.updateBrightness();
}

void AppStateManager::pointerMoved() {
  if (hooks_.resumeRender) hooks_.resumeRender();
}

}  // namespace app::providers
