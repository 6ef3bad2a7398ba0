#include "app/models/app.h"

namespace app::models {

enums::ViewMode AppState::viewMode() const {
  const double w = viewSize.width;
  if (w <= 600) return enums::ViewMode::mobile;
  if (w <= 840) return enums::ViewMode::laptop;
  return enums::ViewMode::desktop;  // also NaN, for which both tests above are false
}

}  // namespace app::models
