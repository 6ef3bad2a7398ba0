/*
 * Pins the single-colour operations to exact ARGB values, and the L*C*h conversion to exact round
 * trips for colours that sRGB can hold. Where chroma has to be lowered, only tolerances are
 * checked.
 */
#include "app/common/color.h"

#include <gtest/gtest.h>

namespace app::common {
namespace {

TEST(ColorTest, OpacitiesReplaceOnlyTheAlpha) {
  EXPECT_EQ(opacity0(0xFF123456), 0x00123456u);
  EXPECT_EQ(opacity15(0xFF123456), 0x26123456u);
  EXPECT_EQ(opacity38(0xFF123456), 0x61123456u);
  EXPECT_EQ(opacity60(0xFF123456), 0x99123456u);
  // The old alpha 0x10 is replaced, not multiplied: 80 percent is 204, or 0xCC.
  EXPECT_EQ(opacity80(0x10123456), 0xCC123456u);
}

TEST(ColorTest, DarkenLowersHslLightness) {
  EXPECT_EQ(darken(0xFF3366CC, 0), 0xFF3366CCu);
  EXPECT_EQ(darken(0x803366CC, -5), 0x803366CCu);
  // Above 100 the result is opaque black, while exactly 100 still goes through HSL and keeps the
  // alpha, as the last case shows.
  EXPECT_EQ(darken(0xFF3366CC, 101), 0xFF000000u);
  EXPECT_EQ(darken(0xFF000000), 0xFF000000u);
  // White falls from lightness 1 to 0.5, which is 127.5 per channel and rounds up to 0x80.
  EXPECT_EQ(darken(0xFFFFFFFF, 50), 0xFF808080u);
  // Pure red at lightness 0.5 goes to 0.4: hue and saturation stay.
  EXPECT_EQ(darken(0xFFFF0000, 10), 0xFFCC0000u);
  EXPECT_EQ(darken(0x80FF0000, 100), 0x80000000u);
}

TEST(ColorTest, BlendDarkenGoesTowardWhiteOnDarkAndBlackOnLight) {
  EXPECT_EQ(blendDarken(0xFF000000, true, 0.5), 0xFF808080u);
  // 255 blended by 0.2 toward 0 leaves 204, or 0xCC.
  EXPECT_EQ(blendDarken(0xFFFFFFFF, false, 0.2), 0xFFCCCCCCu);
  EXPECT_EQ(blendDarken(0xFF336699, false, 0), 0xFF336699u);
}

TEST(ColorTest, HexLeavesAlphaOut) {
  EXPECT_EQ(hex(0xFFFF0000), "#FF0000");
  EXPECT_EQ(hex(0x00ABCDEF), "#ABCDEF");
  EXPECT_EQ(hex(0xFF0a0b0c), "#0A0B0C");
}

TEST(ColorTest, LchRoundTripsInsideTheGamut) {
  for (Argb c : {0xFF000000u, 0xFFFFFFFFu, 0xFFFF0000u, 0xFF1976D2u, 0xFF795548u, 0xFF00FF00u, 0xFF808080u}) {
    SCOPED_TRACE(hex(c));
    EXPECT_EQ(argbFromLch(lchOf(c)), c);
  }
  const Lch white = lchOf(0xFFFFFFFF);
  EXPECT_NEAR(white.l, 100, 0.01);
  EXPECT_NEAR(white.c, 0, 0.01);
}

TEST(ColorTest, OutOfGamutChromaIsLoweredAtTheSameLightness) {
  // Lightness 50, chroma 500, hue 120: no sRGB colour is that strong, so the chroma must give way
  // while lightness and hue hold.
  const Argb c = argbFromLch({50, 500, 120});
  const Lch back = lchOf(c);
  EXPECT_NEAR(back.l, 50, 0.5);
  EXPECT_LT(back.c, 500);
  EXPECT_NEAR(back.h, 120, 2);
}

}  // namespace
}  // namespace app::common
