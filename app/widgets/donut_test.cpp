// The donut chart's arcs, stroke and interpolation.
#include <gtest/gtest.h>

#include <numbers>

#include "app/widgets/donut.h"

namespace app::widgets {
namespace {

constexpr double kPi = std::numbers::pi;

TEST(DonutTest, TwoZerosGiveEqualHalvesLessTheGaps) {
  const std::vector<DonutChartData> d{{0, 0xFF0000FF}, {0, 0xFFFF0000}};
  const DonutLayout l = donutLayout(200, 200, 1, d, d, 1);
  ASSERT_EQ(l.arcs.size(), 2u);
  EXPECT_DOUBLE_EQ(l.arcs[0].sweep, l.arcs[1].sweep);
  EXPECT_NEAR(2 * l.arcs[0].sweep + 2 * l.gap, 2 * kPi, 1e-12);
  EXPECT_NEAR(l.arcs[0].start, l.gap / 2 - kPi / 2, 1e-12);  // half a gap after 12 o'clock
  EXPECT_NEAR(l.arcs[1].start, l.arcs[0].start + l.arcs[0].sweep + l.gap, 1e-12);
}

TEST(DonutTest, StrokeFollowsTheTextScale) {
  const std::vector<DonutChartData> d{{1, 0xFF000000}};
  EXPECT_DOUBLE_EQ(donutLayout(100, 100, 1, d, d, 1).stroke, 10);
  const DonutLayout l = donutLayout(100, 80, 2, d, d, 1);
  EXPECT_DOUBLE_EQ(l.stroke, 15);
  EXPECT_DOUBLE_EQ(l.diameter, (40 - 7.5) * 2);
  EXPECT_DOUBLE_EQ(l.gap, 2 * 1.2 * std::asin(15 / 65.0));
  // One datum: one arc leaving a single gap.
  ASSERT_EQ(l.arcs.size(), 1u);
  EXPECT_NEAR(l.arcs[0].sweep, 2 * kPi - l.gap, 1e-12);
}

TEST(DonutTest, InterpolationOnTheLogScaleAndLengthChanges) {
  const std::vector<DonutChartData> from{{9, 1}, {0, 2}}, to{{99, 3}, {0, 4}};
  // Weights are value + 1; the drawn datum is built from the interpolated weight, so adds one more.
  const auto start = interpolatedData(from, to, 0), mid = interpolatedData(from, to, 0.5);
  EXPECT_NEAR(start[0].value(), 11, 1e-9);
  EXPECT_NEAR(mid[0].value(), std::sqrt(10.0 * 100.0) + 1, 1e-9);
  EXPECT_EQ(mid[0].color(), 3u);
  // A list of another length is drawn at once with weights value + 1.
  const std::vector<DonutChartData> three{{1, 1}, {1, 2}, {2, 3}};
  const DonutLayout l = donutLayout(100, 100, 1, from, three, 0);
  ASSERT_EQ(l.arcs.size(), 3u);
  EXPECT_NEAR(l.arcs[2].sweep / l.arcs[0].sweep, 1.5, 1e-12);
}

TEST(DonutTest, DataEqualityAndText) {
  EXPECT_EQ(DonutChartData(1, 5), DonutChartData(1, 5));
  EXPECT_NE(DonutChartData(1, 5), DonutChartData(1, 6));
  EXPECT_EQ(DonutChartData(1, 5).hash(), DonutChartData(1, 5).hash());
  EXPECT_EQ(DonutChartData(1, 5).toString(), "DonutChartData{_value: 2.0}");
}

}  // namespace
}  // namespace app::widgets
