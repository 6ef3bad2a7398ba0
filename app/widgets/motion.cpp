/*
 * Evaluates easing curves by numeric search and a damped spring by formula. A curve is given as x
 * and y over a hidden parameter, so `transform` first searches for the parameter whose x is the
 * time and then takes y there. The spring's constructor chooses one of three solutions and stores
 * its constants, which `x` and `dx` must read according to the same kind; the settling test builds
 * on both.
 */
#include "app/widgets/motion.h"

#include <algorithm>
#include <cmath>

namespace app::widgets {

// One coordinate of a cubic Bézier whose ends are 0 and 1, so the term of the first end drops out.
// It serves x with a_ and c_, and y with b_ and d_.
double CubicCurve::bezier(double p1, double p2, double m) {
  return 3 * p1 * (1 - m) * (1 - m) * m + 3 * p2 * (1 - m) * m * m + m * m * m;
}

double CubicCurve::transform(double t) const {
  t = std::clamp(t, 0.0, 1.0);
  // The search only comes close to a value; returning here keeps both ends exact.
  if (t == 0 || t == 1) return t;
  // Find the curve parameter whose x is t by bisection, then read its y.
  double lo = 0, hi = 1;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    const double x = bezier(a_, c_, mid);
    if (std::abs(t - x) < 1e-7) return bezier(b_, d_, mid);
    (x < t ? lo : hi) = mid;
  }
  return bezier(b_, d_, (lo + hi) / 2);
}

double SplineCurve::transform(double t) const {
  t = std::clamp(t, 0.0, 1.0);
  if (t == 0 || t == 1) return t;
  Point start{0, 0};
  for (const Piece& p : pieces_) {
    // The last piece is never skipped, so some piece always answers. A time of 0.3 lies past 0.198
    // and moves on with that joint as its start; 0.198 itself stays in the first piece.
    if (t > p.end.x && &p != &pieces_[1]) {
      start = p.end;
      continue;
    }
    auto at = [](double p0, double p1, double p2, double p3, double m) {
      const double n = 1 - m;
      return n * n * n * p0 + 3 * n * n * m * p1 + 3 * n * m * m * p2 + m * m * m * p3;
    };
    // The piece's parameter whose x is t, by bisection (x rises along each piece).
    double lo = 0, hi = 1;
    for (int i = 0; i < 60; ++i) {
      const double mid = (lo + hi) / 2;
      const double x = at(start.x, p.c1.x, p.c2.x, p.end.x, mid);
      if (std::abs(t - x) < 1e-9) return at(start.y, p.c1.y, p.c2.y, p.end.y, mid);
      (x < t ? lo : hi) = mid;
    }
    const double m = (lo + hi) / 2;
    return at(start.y, p.c1.y, p.c2.y, p.end.y, m);
  }
  return t;
}

// Full opacity is reached once the eased time passes 0.3: at t = 0.25 it is about 0.129, which
// gives 0.43.
double fadeScaleEnterOpacity(double t) { return std::clamp(kEaseInOut.transform(t) / 0.3, 0.0, 1.0); }

// At t = 0.5 the inner curve gives 0.5, the outer one 0.8392, and the scale is 0.9518.
double fadeScaleEnterScale(double t) { return 0.7 + 0.3 * kLegacyDecelerate.transform(kEaseInOut.transform(t)); }

SpringSimulation::SpringSimulation(double mass, double stiffness, double damping, double start, double end,
                                   double velocity)
    : end_(end) {
  const double distance = start - end;
  // The sign of the discriminant decides the kind. The release spring has 100 - 400 = -300, so it
  // swings: r1_ is about 8.66 and r2_ is -5.
  const double cmk = damping * damping - 4 * mass * stiffness;
  if (cmk == 0) {
    kind_ = Kind::critical;
    r1_ = -damping / (2 * mass);
    c1_ = distance;
    c2_ = velocity - r1_ * distance;
  } else if (cmk > 0) {
    kind_ = Kind::over;
    r1_ = (-damping - std::sqrt(cmk)) / (2 * mass);
    r2_ = (-damping + std::sqrt(cmk)) / (2 * mass);
    // Both constants follow from the start: c1_ + c2_ is the distance at time 0, and r1_ * c1_ +
    // r2_ * c2_ is the velocity.
    c2_ = (velocity - r1_ * distance) / (r2_ - r1_);
    c1_ = distance - c2_;
  } else {
    kind_ = Kind::under;
    r1_ = std::sqrt(4 * mass * stiffness - damping * damping) / (2 * mass);  // w
    r2_ = -damping / (2 * mass);  // r
    c1_ = distance;
    c2_ = (velocity - r2_ * distance) / r1_;
  }
}

double SpringSimulation::x(double t) const {
  switch (kind_) {
    case Kind::critical: return end_ + (c1_ + c2_ * t) * std::exp(r1_ * t);
    case Kind::over: return end_ + c1_ * std::exp(r1_ * t) + c2_ * std::exp(r2_ * t);
    case Kind::under:
      return end_ + std::exp(r2_ * t) * (c1_ * std::cos(r1_ * t) + c2_ * std::sin(r1_ * t));
  }
  return end_;
}

double SpringSimulation::dx(double t) const {
  switch (kind_) {
    case Kind::critical: {
      const double power = std::exp(r1_ * t);
      return r1_ * (c1_ + c2_ * t) * power + c2_ * power;
    }
    case Kind::over: return c1_ * r1_ * std::exp(r1_ * t) + c2_ * r2_ * std::exp(r2_ * t);
    case Kind::under: {
      const double power = std::exp(r2_ * t);
      const double cosine = std::cos(r1_ * t), sine = std::sin(r1_ * t);
      return power * (c2_ * r1_ * cosine - c1_ * r1_ * sine) + r2_ * power * (c2_ * sine + c1_ * cosine);
    }
  }
  return 0;
}

// Both tests are needed: a swinging spring crosses its end at speed, and stands still for an
// instant at each turning point away from it.
bool SpringSimulation::isDone(double t) const {
  return std::abs(x(t) - end_) < kTolerance && std::abs(dx(t)) < kTolerance;
}

int SpringSimulation::settleMs() const {
  // A spring that never settles would loop; a minute bounds it.
  for (int ms = 0; ms < 60000; ++ms)
    if (isDone(ms / 1000.0)) return ms;
  // Reached when no millisecond below this met the tolerance.
  return 60000;
}

SpringSimulation releaseSpring() { return SpringSimulation(1, 100, 10, 0, 1, 0); }

}  // namespace app::widgets
