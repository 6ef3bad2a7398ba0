#pragma once

// The decisions behind the app's scroll behaviours: where a scrollbar is
// added, the ballistic rule of the clamping physics without overscroll, and
// when a growing list is moved to its end.

#include <optional>

namespace app::common {

/// The app's scroll behaviour adds its scrollbar to vertical scrollables on the desktop systems only.
bool addsScrollbar(bool vertical, bool desktopSystem, bool hiddenBar = false);

/// What the clamping physics does when a drag ends.
struct Ballistic {
  enum class Kind { none, toEdge, fling };
  Kind kind = Kind::none;
  double edge = 0;      // toEdge: the edge the position is put back on at once
  double velocity = 0;  // toEdge: min(0, v); fling: v
  bool operator==(const Ballistic&) const = default;
};
Ballistic clampingBallistic(double pixels, double minExtent, double maxExtent, double velocity,
                            double toleranceVelocity);

/// The state of a box that keeps a growing list at its end.
class ScrollToEnd {
 public:
  enum class Action { none, moveAtOnce, moveIfChanged };
  /// On a rebuild: enabling moves to the end once; new data while enabled moves again.
  Action rebuilt(bool enabled, bool dataChanged);
  /// A user-scroll notification: true when it cancels (not during the move caused by enabling).
  bool userScrolled() const { return !moving_; }
  void moveStarted() { moving_ = true; }
  void moveFinished() { moving_ = false; }
  bool moving() const { return moving_; }
  /// A move is animated only for an attached position away from its maximum.
  static bool needsMove(std::optional<double> pixels, double maxExtent) { return pixels && *pixels != maxExtent; }

 private:
  bool enabled_ = false;
  bool moving_ = false;
};

}  // namespace app::common
