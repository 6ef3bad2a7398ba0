#pragma once

// Operations on single colours, as 32-bit ARGB values (0xAARRGGBB), and the
// CIE L*a*b* form that the tonal palettes are built in.

#include <cstdint>
#include <string>

namespace app::common {

using Argb = std::uint32_t;

constexpr std::uint8_t alphaOf(Argb c) { return c >> 24; }
constexpr std::uint8_t redOf(Argb c) { return (c >> 16) & 0xFF; }
constexpr std::uint8_t greenOf(Argb c) { return (c >> 8) & 0xFF; }
constexpr std::uint8_t blueOf(Argb c) { return c & 0xFF; }
constexpr Argb argbOf(std::uint8_t a, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return (Argb{a} << 24) | (Argb{r} << 16) | (Argb{g} << 8) | Argb{b};
}
/// The colour with its alpha byte replaced.
constexpr Argb withAlpha(Argb c, std::uint8_t alpha) { return (c & 0x00FFFFFFu) | (Argb{alpha} << 24); }

constexpr Argb opacity0(Argb c) { return withAlpha(c, 0); }
constexpr Argb opacity15(Argb c) { return withAlpha(c, 38); }
constexpr Argb opacity38(Argb c) { return withAlpha(c, 97); }
constexpr Argb opacity60(Argb c) { return withAlpha(c, 153); }
constexpr Argb opacity80(Argb c) { return withAlpha(c, 204); }

/// Below 1 the colour unchanged, above 100 opaque black, otherwise its HSL
/// lightness lowered by amount / 100 (clamped to 0..1); alpha kept.
Argb darken(Argb c, int amount = 10);
/// The linear blend of every channel (alpha included) from `a` to `b` at `t`.
Argb lerp(Argb a, Argb b, double t);
/// Toward white by `factor` on a dark theme, toward black on a light one.
Argb blendDarken(Argb c, bool darkTheme, double factor);
/// "#RRGGBB" in upper-case hexadecimal; alpha left out.
std::string hex(Argb c);

/// A colour in CIE L*C*h (D65): lightness 0..100, chroma, hue in degrees 0..360.
struct Lch {
  double l = 0;
  double c = 0;
  double h = 0;
};
Lch lchOf(Argb c);
/// The opaque sRGB colour of lightness `l` and hue `h` with chroma at most `c`:
/// the chroma is lowered until the colour lies inside sRGB.
Argb argbFromLch(const Lch& lch);

}  // namespace app::common
