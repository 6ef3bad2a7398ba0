#pragma once

// The easing curves and the spring of the widgets' animations, computed here
// so that views and tests see the same numbers.

namespace app::widgets {

/// A cubic Bézier easing curve from (0, 0) to (1, 1) through two control points.
class CubicCurve {
 public:
  constexpr CubicCurve(double a, double b, double c, double d) : a_(a), b_(b), c_(c), d_(d) {}
  /// The curve's value at progress t (clamped to 0..1).
  double transform(double t) const;
  /// The same curve run backwards: 1 - f(1 - t).
  double flippedTransform(double t) const { return 1 - transform(1 - t); }

 private:
  static double bezier(double p1, double p2, double m);
  double a_, b_, c_, d_;
};

/// An easing curve of cubic Bézier pieces laid end to end from (0, 0) to
/// (1, 1): each piece runs from where the last one ended (the first from the
/// origin) through its two control points to its end point.
class SplineCurve {
 public:
  struct Point {
    double x, y;
  };
  struct Piece {
    Point c1, c2, end;
  };
  constexpr SplineCurve(Piece first, Piece second) : pieces_{first, second} {}
  /// The curve's value at progress t (clamped to 0..1).
  double transform(double t) const;
  /// The same curve run backwards: 1 - f(1 - t).
  double flippedTransform(double t) const { return 1 - transform(1 - t); }

 private:
  Piece pieces_[2];
};

/// The curves the widgets use.
inline constexpr CubicCurve kEase{0.25, 0.1, 0.25, 1.0};
inline constexpr CubicCurve kEaseIn{0.42, 0.0, 1.0, 1.0};
inline constexpr CubicCurve kEaseOut{0.0, 0.0, 0.58, 1.0};
inline constexpr CubicCurve kEaseInOut{0.42, 0.0, 0.58, 1.0};
/// The older standard curve (fast out, slow in).
inline constexpr CubicCurve kLegacy{0.4, 0.0, 0.2, 1.0};
inline constexpr CubicCurve kStandardDecelerate{0.0, 0.0, 0.0, 1.0};
/// The older decelerate curve.
inline constexpr CubicCurve kLegacyDecelerate{0.0, 0.0, 0.2, 1.0};
/// Fast ease in, slow ease out: a quick start that settles long and softly,
/// two pieces meeting at (0.198, 0.541). The page transition's incoming page
/// moves along it.
inline constexpr SplineCurve kFastEaseInToSlowEaseOut{{{0.056, 0.024}, {0.108, 0.3085}, {0.198, 0.541}},
                                                      {{0.3655, 1.0}, {0.5465, 0.989}, {1.0, 1.0}}};

/// The fade-and-scale entrance at `t` (0..1 of its 300 ms), which runs through
/// ease-in-out: the opacity follows the first 30 % of that linearly, the scale
/// goes from 0.7 to 1.0 through the legacy-decelerate curve.
inline constexpr int kFadeScaleEnterMs = 300;
double fadeScaleEnterOpacity(double t);
double fadeScaleEnterScale(double t);

/// A damped spring from `start` to `end` with a starting velocity: the
/// position and velocity at time t (seconds) in closed form, and whether it
/// has settled within a tolerance of 0.001 in both.
class SpringSimulation {
 public:
  SpringSimulation(double mass, double stiffness, double damping, double start, double end, double velocity);
  double x(double t) const;
  double dx(double t) const;
  bool isDone(double t) const;
  /// The first time, in whole milliseconds, at which it is done.
  int settleMs() const;

  static constexpr double kTolerance = 0.001;

 private:
  enum class Kind { critical, over, under } kind_;
  double end_;
  double r1_ = 0, r2_ = 0;  // roots (critical and over); w and r (under)
  double c1_ = 0, c2_ = 0;
};

/// The release flight of the super grid: mass 1, stiffness 100, damping 10, from 0 to 1 at rest.
SpringSimulation releaseSpring();

}  // namespace app::widgets
