#pragma once

// Follows the app's lifecycle, the platform's brightness and the network
// check's trigger: each lifecycle change is logged by its name, and coming to
// the foreground resumes rendering and, after the next frame, starts a
// network check unless one runs or a result is held; a brightness change is
// recorded after the next frame; the check counter (or the detection card
// joining the dashboard) starts a check while that card is chosen, from the
// first value on; pointer movement resumes rendering. Saving the settings,
// refreshing the groups and the DNS change follow their own managers.

#include <QObject>

#include <functional>
#include <string>

#include "app/providers/network_detection.h"
#include "app/providers/state.h"

namespace app::providers {

struct AppStateHooks {
  std::function<void()> resumeRender;
  /// Runs the function after the next frame.
  std::function<void(std::function<void()>)> afterNextFrame;
  std::function<void()> updateBrightness;
  std::function<void(const std::string&)> log;
};

/// "resumed", "inactive", "hidden" or "paused": a lifecycle state's name.
const char* lifecycleName(Qt::ApplicationState state);

class AppStateManager final : public QObject {
  Q_OBJECT

 public:
  AppStateManager(Computed<models::VM2<std::int64_t, bool>>& checkIp, DetectionState& detection, AppStateHooks hooks,
                  QObject* parent = nullptr);

  void lifecycleChanged(Qt::ApplicationState state);
  void brightnessChanged();
  void pointerMoved();

 private:
  void checkIpChanged();

  Computed<models::VM2<std::int64_t, bool>>& checkIp_;
  DetectionState& detection_;
  AppStateHooks hooks_;
};

}  // namespace app::providers
