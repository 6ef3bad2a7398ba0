/*
 * Checks generated schemes by converting their colours back to L*C*h and comparing tone, hue and
 * chroma with what the palettes asked for. Whole schemes are compared through the defaulted
 * equality, which covers every role and the dark flag. The last tests cover the pure black
 * adjustment and the cache of CommonTheme.
 */
#include "app/common/color_scheme.h"

#include <gtest/gtest.h>

namespace app::common {
namespace {

using enums::SchemeVariant;

double toneOf(Argb c) { return lchOf(c).l; }

TEST(ColorSchemeTest, RolesSitAtTheirTonesForEachBrightness) {
  const ColorScheme light = genColorScheme(0xFF1976D2, false, SchemeVariant::tonalSpot);
  const ColorScheme dark = genColorScheme(0xFF1976D2, true, SchemeVariant::tonalSpot);
  EXPECT_FALSE(light.dark);
  EXPECT_TRUE(dark.dark);
  // Rounding to 8-bit channels moves the lightness a little, hence a tolerance instead of
  // equality.
  EXPECT_NEAR(toneOf(light.primary), 40, 0.5);
  EXPECT_NEAR(toneOf(dark.primary), 80, 0.5);
  EXPECT_NEAR(toneOf(light.surface), 98, 0.5);
  EXPECT_NEAR(toneOf(dark.surface), 6, 0.5);
  EXPECT_NEAR(toneOf(light.surfaceContainerLow), 96, 0.5);
  EXPECT_NEAR(toneOf(dark.surfaceContainerHighest), 22, 0.5);
  // Tones 100 and 0 are plain white and black whatever the palette's chroma, so these two can be
  // compared exactly.
  EXPECT_EQ(light.onPrimary, 0xFFFFFFFFu);
  EXPECT_EQ(light.shadow, 0xFF000000u);
  // Light and dark swap the inverse colours.
  EXPECT_NEAR(toneOf(light.inversePrimary), 80, 0.5);
  EXPECT_NEAR(toneOf(dark.inverseSurface), 90, 0.5);
}

TEST(ColorSchemeTest, PrimaryKeepsTheSeedsHue) {
  for (Argb seed : {0xFF1976D2u, 0xFF795548u, 0xFFABD397u, 0xFF665390u}) {
    const double hue = lchOf(seed).h;
    const ColorScheme s = genColorScheme(seed, false, SchemeVariant::tonalSpot);
    // tonalSpot gives the primary the seed's hue but chroma 36, so only the hue is compared. The
    // tolerance covers the rounding of channels, and the seed is printed on failure.
    EXPECT_NEAR(lchOf(s.primary).h, hue, 3) << hex(seed);
  }
}

TEST(ColorSchemeTest, SchemesAreDeterministicAndDifferByVariantAndSeed) {
  EXPECT_EQ(genColorScheme(0xFF795548, true, SchemeVariant::content),
            genColorScheme(0xFF795548, true, SchemeVariant::content));
  // The seed's alpha does not matter.
  EXPECT_EQ(genColorScheme(0x00795548, true, SchemeVariant::content),
            genColorScheme(0xFF795548, true, SchemeVariant::content));
  // Same seed with another variant, then same variant with another seed: each input must matter by
  // itself.
  EXPECT_NE(genColorScheme(0xFF795548, false, SchemeVariant::content),
            genColorScheme(0xFF795548, false, SchemeVariant::vibrant));
  EXPECT_NE(genColorScheme(0xFF795548, false, SchemeVariant::tonalSpot),
            genColorScheme(0xFF1976D2, false, SchemeVariant::tonalSpot));
}

TEST(ColorSchemeTest, MonochromeHasNoChroma) {
  // A pure red seed is strongly coloured, so a chroma below 1 can only come from the variant.
  const ColorScheme s = genColorScheme(0xFFFF0000, false, SchemeVariant::monochrome);
  EXPECT_LT(lchOf(s.primary).c, 1);
  EXPECT_LT(lchOf(s.tertiaryContainer).c, 1);
  // The error palette stays red.
  EXPECT_GT(lchOf(s.error).c, 30);
}

TEST(ColorSchemeTest, EveryVariantKeepsTextReadableOnItsBackground) {
  // Walks the enum by value from 0 to fruitSalad; a variant whose value lies beyond that would not
  // be tested until the bound is moved.
  for (int v = 0; v <= static_cast<int>(SchemeVariant::fruitSalad); ++v) {
    for (bool dark : {false, true}) {
      const ColorScheme s = genColorScheme(0xFFFFFF00, dark, static_cast<SchemeVariant>(v));
      SCOPED_TRACE(v);
      // The tones asked for are 60 apart (40 and 100, or 80 and 20), which leaves room for
      // rounding above the limit of 50.
      EXPECT_GT(std::abs(toneOf(s.onPrimary) - toneOf(s.primary)), 50);
      // The surface pair is held to a stricter limit: 98 against 10 on light is 88 apart, 6
      // against 90 on dark is 84.
      EXPECT_GT(std::abs(toneOf(s.onSurface) - toneOf(s.surface)), 80);
      EXPECT_GT(std::abs(toneOf(s.onSecondaryContainer) - toneOf(s.secondaryContainer)), 50);
    }
  }
}

TEST(ColorSchemeTest, PureBlackBlackensTheSurfaceOnly) {
  const ColorScheme dark = genColorScheme(0xFF1976D2, true, SchemeVariant::content);
  EXPECT_EQ(toPureBlack(dark, false), dark);
  const ColorScheme black = toPureBlack(dark, true);
  EXPECT_EQ(black.surface, 0xFF000000u);
  // The expected value starts from the original container, not from the blackened surface.
  EXPECT_EQ(black.surfaceContainer, darken(dark.surfaceContainer, 5));
  EXPECT_EQ(black.primary, dark.primary);
  EXPECT_EQ(black.surfaceContainerHigh, dark.surfaceContainerHigh);
}

TEST(ColorSchemeTest, CommonThemeComputesEachColourOnce) {
  const ColorScheme light = genColorScheme(0xFF1976D2, false, SchemeVariant::content);
  CommonTheme theme(light, 1.2);
  EXPECT_EQ(theme.cacheSize(), 0u);
  EXPECT_EQ(theme.darken2SecondaryContainer(), blendDarken(light.secondaryContainer, false, 0.2));
  EXPECT_EQ(theme.cacheSize(), 1u);
  // Asked a second time, the colour must be equal and take no new slot: the count below reaches 2
  // only through the primary container.
  EXPECT_EQ(theme.darken2SecondaryContainer(), blendDarken(light.secondaryContainer, false, 0.2));
  EXPECT_EQ(theme.darken3PrimaryContainer(), blendDarken(light.primaryContainer, false, 0.3));
  EXPECT_EQ(theme.cacheSize(), 2u);
  const ColorScheme dark = genColorScheme(0xFF1976D2, true, SchemeVariant::content);
  // A theme built on a dark scheme blends toward white, because the direction comes from the
  // scheme's own flag.
  EXPECT_EQ(CommonTheme(dark, 1).darken3PrimaryContainer(), blendDarken(dark.primaryContainer, true, 0.3));
  EXPECT_DOUBLE_EQ(theme.textScaleFactor(), 1.2);
}

}  // namespace
}  // namespace app::common
