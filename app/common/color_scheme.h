#pragma once

// Colour schemes from a seed colour: five tonal palettes (primary, secondary,
// tertiary, neutral, neutral variant) in CIE L*C*h, chosen by the scheme
// variant, and the colour roles of a light or a dark scheme read from them
// at fixed tones. Deterministic: the same seed, variant and brightness always
// give the same scheme.

#include <array>
#include <string>

#include "app/common/color.h"
#include "app/enum/enum.h"

namespace app::common {

/// The colours of one hue and chroma at every tone (lightness 0..100).
struct TonalPalette {
  double hue = 0;
  double chroma = 0;
  Argb tone(double t) const { return argbFromLch({t, chroma, hue}); }
  bool operator==(const TonalPalette&) const = default;
};

/// The colour roles that the app's views read.
struct ColorScheme {
  bool dark = false;
  Argb primary = 0, onPrimary = 0, primaryContainer = 0, onPrimaryContainer = 0;
  Argb secondary = 0, onSecondary = 0, secondaryContainer = 0, onSecondaryContainer = 0;
  Argb tertiary = 0, onTertiary = 0, tertiaryContainer = 0, onTertiaryContainer = 0;
  Argb error = 0, onError = 0, errorContainer = 0, onErrorContainer = 0;
  Argb surface = 0, onSurface = 0, surfaceVariant = 0, onSurfaceVariant = 0;
  Argb surfaceDim = 0, surfaceBright = 0;
  Argb surfaceContainerLowest = 0, surfaceContainerLow = 0, surfaceContainer = 0, surfaceContainerHigh = 0,
       surfaceContainerHighest = 0;
  Argb outline = 0, outlineVariant = 0, shadow = 0, scrim = 0;
  Argb inverseSurface = 0, onInverseSurface = 0, inversePrimary = 0;

  bool operator==(const ColorScheme&) const = default;
};

/// The palettes of a seed colour under a variant.
struct SchemePalettes {
  TonalPalette primary, secondary, tertiary, neutral, neutralVariant, error;
  bool operator==(const SchemePalettes&) const = default;
};
SchemePalettes palettesFor(Argb seed, enums::SchemeVariant variant);

/// The scheme of `seed` for a brightness (alpha of the seed ignored).
ColorScheme genColorScheme(Argb seed, bool dark, enums::SchemeVariant variant);

/// Unchanged when `pureBlack` is false; else the surface black and the surface
/// container its own colour darkened by 5.
ColorScheme toPureBlack(const ColorScheme& scheme, bool pureBlack);

/// The per-theme colour cache: colours derived from the scheme, each computed
/// once and then read from the cache.
class CommonTheme {
 public:
  CommonTheme(const ColorScheme& scheme, double textScaleFactor) : scheme_(scheme), textScaleFactor_(textScaleFactor) {}

  /// The secondary container blended by 0.2 toward white (dark) or black (light).
  Argb darken2SecondaryContainer();
  /// The primary container blended by 0.3.
  Argb darken3PrimaryContainer();
  double textScaleFactor() const { return textScaleFactor_; }
  std::size_t cacheSize() const;

 private:
  Argb cached(int slot, Argb (*compute)(const ColorScheme&));

  ColorScheme scheme_;
  double textScaleFactor_;
  std::array<Argb, 2> cache_{};
  std::array<bool, 2> filled_{};
};

}  // namespace app::common
