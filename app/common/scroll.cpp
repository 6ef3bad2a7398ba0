/*
 * Decides on scroll behaviour from plain numbers and flags, without touching a view; only
 * `ScrollToEnd` keeps state between calls.
 */
#include "app/common/scroll.h"

#include <algorithm>
#include <cmath>

namespace app::common {

bool addsScrollbar(bool vertical, bool desktopSystem, bool hiddenBar) { return vertical && desktopSystem && !hiddenBar; }

Ballistic clampingBallistic(double pixels, double minExtent, double maxExtent, double velocity,
                            double toleranceVelocity) {
  // In a range of 0 to 100, position 120 with velocity 300 goes to edge 100 with velocity 0, while
  // -5 with velocity -40 goes to edge 0 and keeps -40.
  if (pixels > maxExtent || pixels < minExtent) {
    // Back on the edge at once, no spring from where it was.
    return {Ballistic::Kind::toEdge, pixels > maxExtent ? maxExtent : minExtent, std::min(0.0, velocity)};
  }
  if (std::abs(velocity) < toleranceVelocity) return {};
  // On an edge, a velocity pointing outwards has nowhere to go, but one pointing inwards still
  // flings.
  if (velocity > 0 && pixels >= maxExtent) return {};
  if (velocity < 0 && pixels <= minExtent) return {};
  return {Ballistic::Kind::fling, 0, velocity};
}

ScrollToEnd::Action ScrollToEnd::rebuilt(bool enabled, bool dataChanged) {
  // Read before it is overwritten, since only the step from disabled to enabled moves at once.
  const bool was = enabled_;
  enabled_ = enabled;
  if (!enabled) return Action::none;
  if (!was) return Action::moveAtOnce;
  return dataChanged ? Action::moveIfChanged : Action::none;
}

}  // namespace app::common
