// The colour picker's geometry and its pointer rules.
#include <gtest/gtest.h>

#include <cmath>

#include "app/widgets/palette.h"

namespace app::widgets {
namespace {

TEST(PaletteTest, GeometryOfA250Box) {
  const PaletteGeometry g = paletteGeometry(250, 250);
  EXPECT_EQ(g.centre, QPointF(125, 125));
  EXPECT_DOUBLE_EQ(g.innerRadius, 105);
  EXPECT_DOUBLE_EQ(g.midRadius, 115);
  EXPECT_DOUBLE_EQ(g.outerRadius, 125);
  EXPECT_NEAR(g.halfSide, 97 / std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(g.halfSide, 68.589, 5e-4);
  // A wide box takes its shorter side.
  EXPECT_DOUBLE_EQ(paletteGeometry(400, 250).innerRadius, 105);
}

TEST(PaletteTest, HuesAroundTheRing) {
  EXPECT_DOUBLE_EQ(vectorToHue({10, 0}), 0);    // 3 o'clock
  EXPECT_DOUBLE_EQ(vectorToHue({0, 10}), 90);   // 6 o'clock: y grows downward
  EXPECT_DOUBLE_EQ(vectorToHue({-10, 0}), 180);
  EXPECT_DOUBLE_EQ(vectorToHue({0, -10}), 270);
  const QPointF p = hueToVector({125, 125}, M_PI / 2, 115);
  EXPECT_NEAR(p.x(), 125, 1e-9);
  EXPECT_NEAR(p.y(), 240, 1e-9);
}

class PaletteStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st.setWidth(250);
    st.setHeight(250);
    st.setColor(QColor::fromRgb(255, 0, 0, 128));
  }
  PaletteState st;
};

TEST_F(PaletteStateTest, TapBelowTheCentreOnTheRingIsHue90AndKeepsAlpha) {
  st.start({125, 125 + 115});
  st.end();
  EXPECT_DOUBLE_EQ(st.hue(), 90);
  EXPECT_EQ(st.color().alpha(), 128);
  EXPECT_NEAR(st.color().hsvHueF() * 360, 90, 0.5);
}

TEST_F(PaletteStateTest, SquareCornersAndEdges) {
  const double h = st.halfSide();
  st.start({125 - h + 0.001, 125 - h + 0.001});  // top-left: white at full value
  EXPECT_NEAR(st.saturation(), 0, 1e-4);
  EXPECT_NEAR(st.value(), 1, 1e-4);
  st.update({125, 500});  // dragged out of the square: pinned, hue unchanged
  EXPECT_DOUBLE_EQ(st.value(), 0);
  EXPECT_DOUBLE_EQ(st.hue(), 0);
  st.end();
  EXPECT_EQ(st.color().alpha(), 128);
}

TEST_F(PaletteStateTest, GapAndOutsideChangeNothingAndTheRingDragCrossesTheSquare) {
  const QColor before = st.color();
  for (QPointF p : {QPointF(125 + 100, 125), QPointF(0, 0)}) {  // the gap (radius 100), outside the ring
    st.start(p);
    st.update({125, 125});
    st.end();
    EXPECT_EQ(st.color(), before);
  }
  st.start({125 + 115, 125});  // on the ring at hue 0
  st.update({125 - 10, 125});  // across the square: still a hue
  EXPECT_DOUBLE_EQ(st.hue(), 180);
  EXPECT_EQ(st.color().alpha(), 128);
}

TEST_F(PaletteStateTest, LaterColoursDoNotReReadTheHsvFields) {
  st.setColor(QColor(0, 0, 255));
  EXPECT_DOUBLE_EQ(st.hue(), 0);
}

}  // namespace
}  // namespace app::widgets
