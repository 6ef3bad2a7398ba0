/*
 * Builds a colour scheme in two steps: palettesFor settles a hue and chroma for each palette, then
 * genColorScheme reads the roles from those palettes at fixed tones. toPureBlack works afterwards
 * on a finished scheme and returns a changed copy. CommonTheme keeps its own copy of a scheme and
 * derives blended colours from it, storing each on the first request.
 */
#include "app/common/color_scheme.h"

#include <algorithm>
#include <cmath>

namespace app::common {
namespace {

// fmod keeps the sign of its first operand, so a negative sum needs 360 added: hue 20 turned by
// -50 gives -30, then 330. A sum past the circle wraps: 300 turned by 90 gives 390, then 30.
double rotated(double hue, double by) {
  double h = std::fmod(hue + by, 360.0);
  return h < 0 ? h + 360 : h;
}

}  // namespace

SchemePalettes palettesFor(Argb seed, enums::SchemeVariant variant) {
  using V = enums::SchemeVariant;
  // Forcing the alpha to FF makes 0x00795548 and 0xFF795548 the same input from here on.
  const Lch source = lchOf(seed | 0xFF000000u);
  const double h = source.h, c = source.c;
  SchemePalettes p;
  // Set before the switch and touched by no case, so errors keep this hue and chroma for every
  // seed, even under monochrome.
  p.error = {25, 84};
  switch (variant) {
    case V::tonalSpot:
      p.primary = {h, 36};
      p.secondary = {h, 16};
      p.tertiary = {rotated(h, 60), 24};
      p.neutral = {h, 6};
      p.neutralVariant = {h, 8};
      break;
    case V::content:
    case V::fidelity:
      // The seed's own colourfulness carries through.
      p.primary = {h, c};
      // The two terms meet at chroma 64. Above it the subtraction wins (80 gives 48), below it the
      // half does (40 gives 20, not 8), so the result can't go negative.
      p.secondary = {h, std::max(c - 32, c * 0.5)};
      p.tertiary = {rotated(h, 60), std::max(c - 32, c * 0.5)};
      p.neutral = {h, c / 8};
      p.neutralVariant = {h, c / 8 + 4};
      break;
    case V::monochrome:
      // At chroma 0 the hue no longer shows in the colour, but it still counts when two
      // SchemePalettes are compared.
      p.primary = p.secondary = p.tertiary = p.neutral = p.neutralVariant = {h, 0};
      break;
    case V::neutral:
      p.primary = {h, 12};
      p.secondary = {h, 8};
      p.tertiary = {rotated(h, 60), 16};
      p.neutral = {h, 2};
      p.neutralVariant = {h, 2};
      break;
    case V::vibrant:
      // More chroma than sRGB can hold; argbFromLch lowers it for each tone, so the primary comes
      // out as colourful as its hue and tone allow.
      p.primary = {h, 200};
      p.secondary = {rotated(h, 18), 24};
      p.tertiary = {rotated(h, 36), 32};
      p.neutral = {h, 10};
      p.neutralVariant = {h, 12};
      break;
    case V::expressive:
      p.primary = {rotated(h, 240), 40};
      p.secondary = {rotated(h, 90), 24};
      p.tertiary = {rotated(h, 120), 32};
      p.neutral = {rotated(h, 15), 8};
      p.neutralVariant = {rotated(h, 15), 12};
      break;
    case V::rainbow:
      p.primary = {h, 48};
      p.secondary = {h, 16};
      p.tertiary = {rotated(h, 60), 24};
      p.neutral = {h, 0};
      p.neutralVariant = {h, 0};
      break;
    case V::fruitSalad:
      // Here the primary and secondary leave the seed's hue and the tertiary keeps it: seed hue 30
      // gives 340, 340 and 30.
      p.primary = {rotated(h, -50), 48};
      p.secondary = {rotated(h, -50), 36};
      p.tertiary = {h, 36};
      p.neutral = {h, 10};
      p.neutralVariant = {h, 16};
      break;
  }
  return p;
}

ColorScheme genColorScheme(Argb seed, bool dark, enums::SchemeVariant variant) {
  const SchemePalettes p = palettesFor(seed, variant);
  // The tone of a role: the first number on a light scheme, the second on a dark one.
  auto t = [dark](const TonalPalette& palette, double light, double darkTone) {
    return palette.tone(dark ? darkTone : light);
  };
  ColorScheme s;
  s.dark = dark;
  // A role and its "on" partner share a palette and stay at least 60 tones apart in both modes: 40
  // against 100 on light, 80 against 20 on dark. Changing one number means checking its partner.
  s.primary = t(p.primary, 40, 80);
  s.onPrimary = t(p.primary, 100, 20);
  s.primaryContainer = t(p.primary, 90, 30);
  s.onPrimaryContainer = t(p.primary, 10, 90);
  s.secondary = t(p.secondary, 40, 80);
  s.onSecondary = t(p.secondary, 100, 20);
  s.secondaryContainer = t(p.secondary, 90, 30);
  s.onSecondaryContainer = t(p.secondary, 10, 90);
  s.tertiary = t(p.tertiary, 40, 80);
  s.onTertiary = t(p.tertiary, 100, 20);
  s.tertiaryContainer = t(p.tertiary, 90, 30);
  s.onTertiaryContainer = t(p.tertiary, 10, 90);
  s.error = t(p.error, 40, 80);
  s.onError = t(p.error, 100, 20);
  s.errorContainer = t(p.error, 90, 30);
  s.onErrorContainer = t(p.error, 10, 90);
  s.surface = t(p.neutral, 98, 6);
  s.onSurface = t(p.neutral, 10, 90);
  s.surfaceVariant = t(p.neutralVariant, 90, 30);
  s.onSurfaceVariant = t(p.neutralVariant, 30, 80);
  s.surfaceDim = t(p.neutral, 87, 6);
  s.surfaceBright = t(p.neutral, 98, 24);
  // From lowest to highest the containers step away from the page: down from 100 to 90 on light,
  // up from 4 to 22 on dark.
  s.surfaceContainerLowest = t(p.neutral, 100, 4);
  s.surfaceContainerLow = t(p.neutral, 96, 10);
  s.surfaceContainer = t(p.neutral, 94, 12);
  s.surfaceContainerHigh = t(p.neutral, 92, 17);
  s.surfaceContainerHighest = t(p.neutral, 90, 22);
  s.outline = t(p.neutralVariant, 50, 60);
  s.outlineVariant = t(p.neutralVariant, 80, 30);
  // Tone 0 in both modes, so the light/dark choice is skipped.
  s.shadow = p.neutral.tone(0);
  s.scrim = p.neutral.tone(0);
  s.inverseSurface = t(p.neutral, 20, 90);
  s.onInverseSurface = t(p.neutral, 95, 20);
  s.inversePrimary = t(p.primary, 80, 40);
  return s;
}

ColorScheme toPureBlack(const ColorScheme& scheme, bool pureBlack) {
  if (!pureBlack) return scheme;
  ColorScheme s = scheme;
  s.surface = 0xFF000000u;
  // A role left at its default 0 counts as unset. The fallback reads the surface from `scheme`,
  // since the one in `s` is already black.
  s.surfaceContainer = darken(scheme.surfaceContainer != 0 ? scheme.surfaceContainer : scheme.surface, 5);
  return s;
}

// The slot must be 0 or 1, the size of both arrays, and belong to one function alone: a filled
// slot is returned without looking at `compute`. The separate flag lets any colour value, 0
// included, be cached.
Argb CommonTheme::cached(int slot, Argb (*compute)(const ColorScheme&)) {
  if (!filled_[slot]) {
    cache_[slot] = compute(scheme_);
    filled_[slot] = true;
  }
  return cache_[slot];
}

Argb CommonTheme::darken2SecondaryContainer() {
  return cached(0, [](const ColorScheme& s) {
    return blendDarken(s.secondaryContainer != 0 ? s.secondaryContainer : s.secondary, s.dark, 0.2);
  });
}

Argb CommonTheme::darken3PrimaryContainer() {
  return cached(1, [](const ColorScheme& s) {
    return blendDarken(s.primaryContainer != 0 ? s.primaryContainer : s.primary, s.dark, 0.3);
  });
}

std::size_t CommonTheme::cacheSize() const { return std::ranges::count(filled_, true); }

}  // namespace app::common
