#include "app/models/app.h"

namespace app::models {

AppState AppState::initial(Brightness brightness, std::int64_t version) {
  AppState s;
  s.brightness = brightness;
  s.version = version;
  s.requests = std::make_shared<common::FixedList<TrackerInfo>>(kRequestsCapacity);
  s.logs = std::make_shared<common::FixedList<Log>>(kLogsCapacity);
  s.traffics = std::make_shared<common::FixedList<Traffic>>(kTrafficsCapacity);
  return s;
}

enums::ViewMode AppState::viewMode() const {
  const double w = viewSize.width;
  if (w <= 600) return enums::ViewMode::mobile;
  if (w <= 840) return enums::ViewMode::laptop;
  return enums::ViewMode::desktop;  // also NaN, for which both tests above are false
}

}  // namespace app::models
