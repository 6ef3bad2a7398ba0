// The easing curves and the release spring.
#include <gtest/gtest.h>

#include <cmath>

#include "app/widgets/motion.h"

namespace app::widgets {
namespace {

TEST(MotionTest, CurvesRunFromZeroToOne) {
  for (const CubicCurve& c : {kEase, kEaseIn, kEaseInOut, kLegacy, kStandardDecelerate, kLegacyDecelerate}) {
    EXPECT_DOUBLE_EQ(c.transform(0), 0);
    EXPECT_DOUBLE_EQ(c.transform(1), 1);
    EXPECT_NEAR(c.flippedTransform(0.3), 1 - c.transform(0.7), 1e-12);
  }
  EXPECT_NEAR(kEaseInOut.transform(0.5), 0.5, 1e-6);
  EXPECT_LT(kEaseIn.transform(0.5), 0.5);
}

// Points of each piece of the fast-ease-in-to-slow-ease-out curve, computed
// here from its Bézier form at the piece's own parameter: the curve must go
// through every one of them.
TEST(MotionTest, FastEaseInToSlowEaseOutFollowsItsTwoPieces) {
  struct P {
    double x, y;
  };
  auto bezier = [](P a, P b, P c, P d, double s) {
    const double n = 1 - s;
    return P{n * n * n * a.x + 3 * n * n * s * b.x + 3 * n * s * s * c.x + s * s * s * d.x,
             n * n * n * a.y + 3 * n * n * s * b.y + 3 * n * s * s * c.y + s * s * s * d.y};
  };
  const P joint{0.198, 0.541};
  for (double s : {0.1, 0.25, 0.5, 0.75, 0.9}) {
    const P first = bezier({0, 0}, {0.056, 0.024}, {0.108, 0.3085}, joint, s);
    const P second = bezier(joint, {0.3655, 1.0}, {0.5465, 0.989}, {1, 1}, s);
    EXPECT_NEAR(kFastEaseInToSlowEaseOut.transform(first.x), first.y, 1e-6) << "first piece at " << s;
    EXPECT_NEAR(kFastEaseInToSlowEaseOut.transform(second.x), second.y, 1e-6) << "second piece at " << s;
  }
  EXPECT_NEAR(kFastEaseInToSlowEaseOut.transform(0.198), 0.541, 1e-6);
  EXPECT_DOUBLE_EQ(kFastEaseInToSlowEaseOut.transform(0), 0);
  EXPECT_DOUBLE_EQ(kFastEaseInToSlowEaseOut.transform(1), 1);
  // A table of times: well ahead of the legacy curve early on, then a long,
  // soft settle that never passes its end.
  struct Row {
    double t, value;
  };
  for (const Row& r : {Row{0.05, 0.0823}, Row{0.1, 0.2383}, Row{0.2, 0.5465}, Row{0.3, 0.7604}, Row{0.5, 0.9422},
                       Row{0.7, 0.9875}, Row{0.9, 0.9976}}) {
    EXPECT_NEAR(kFastEaseInToSlowEaseOut.transform(r.t), r.value, 1e-4) << r.t;
  }
  for (double t = 0; t <= 1; t += 0.01) EXPECT_LE(kFastEaseInToSlowEaseOut.transform(t), 1.0) << t;
  EXPECT_GT(kFastEaseInToSlowEaseOut.transform(0.3), kLegacy.transform(0.3));
  EXPECT_NEAR(kFastEaseInToSlowEaseOut.flippedTransform(0.3), 1 - kFastEaseInToSlowEaseOut.transform(0.7), 1e-12);
}

TEST(MotionTest, FadeScaleEnterRunsEaseInOutThenLegacyDecelerate) {
  // Time (of 300 ms), opacity, scale: ease-in-out first; the scale then
  // through (0, 0, 0.2, 1), which an ease-out cubic would not give.
  struct Row {
    double t, opacity, scale;
  };
  for (const Row& r : {Row{0, 0, 0.7}, Row{0.1, 0.0657, 0.7235}, Row{0.25, 0.4305, 0.8104}, Row{0.5, 1, 0.9518},
                       Row{0.75, 1, 0.9973}, Row{1, 1, 1}}) {
    EXPECT_NEAR(fadeScaleEnterOpacity(r.t), r.opacity, 1e-4) << r.t;
    EXPECT_NEAR(fadeScaleEnterScale(r.t), r.scale, 1e-4) << r.t;
  }
  EXPECT_NEAR(kLegacyDecelerate.transform(0.5), 0.8392, 1e-4);
}

TEST(MotionTest, ReleaseSpringIsUnderdampedAndSettles) {
  // k 100, c 10, m 1: w = sqrt(400 - 100) / 2, decay e^(-5t).
  const SpringSimulation s = releaseSpring();
  const double w = std::sqrt(300.0) / 2;
  for (double t : {0.0, 0.05, 0.2, 0.5, 1.0}) {
    const double expected = 1 + std::exp(-5 * t) * (-std::cos(w * t) - 5 / w * std::sin(w * t));
    EXPECT_NEAR(s.x(t), expected, 1e-12) << t;
  }
  EXPECT_DOUBLE_EQ(s.dx(0), 0);  // starts at rest
  EXPECT_GT(s.x(0.4), 1);        // overshoots
  const int ms = s.settleMs();
  EXPECT_GT(ms, 1000);
  EXPECT_LT(ms, 2500);
  EXPECT_TRUE(s.isDone(ms / 1000.0));
  EXPECT_FALSE(s.isDone((ms - 50) / 1000.0));
  // The other two kinds meet their ends as well.
  EXPECT_NEAR(SpringSimulation(1, 100, 20, 0, 1, 0).x(3), 1, 1e-6);
  EXPECT_NEAR(SpringSimulation(1, 100, 30, 0, 1, 0).x(5), 1, 1e-6);
}

}  // namespace
}  // namespace app::widgets
