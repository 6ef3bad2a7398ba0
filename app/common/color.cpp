/*
 * Darkens, mixes and converts packed ARGB colours. Darkening goes through HSL, while mixing works
 * on the stored channel bytes directly. The L*C*h conversions pass through linear sRGB, XYZ and
 * Lab, and the way back lowers the chroma when the colour does not fit sRGB. L*C*h carries no
 * alpha, so a colour made from it is opaque.
 */
#include "app/common/color.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

namespace app::common {
namespace {

std::uint8_t toByte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Gives one channel from a hue `t` in turns, where `p` is the lowest and `q` the highest channel
// value. Callers shift a hue in 0..1 by at most a third, so a single wrap each way is enough.
double hueToRgb(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 1.0 / 2) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

double linearized(std::uint8_t channel) {
  const double v = channel / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double delinearized(double v) { return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

// D65 white point.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

double labF(double t) {
  constexpr double e = 216.0 / 24389.0, k = 24389.0 / 27.0;
  // The straight piece avoids the cube root's steep slope near zero and meets it at `e`: both
  // sides give 6/29 there.
  return t > e ? std::cbrt(t) : (k * t + 16) / 116;
}

double labFInv(double f) {
  constexpr double e = 216.0 / 24389.0, k = 24389.0 / 27.0;
  // The cube is compared with the same `e` as in `labF`, so each value returns through the branch
  // it came from.
  const double f3 = f * f * f;
  return f3 > e ? f3 : (116 * f - 16) / k;
}

// Linear sRGB of an L*C*h colour; may lie outside 0..1.
std::array<double, 3> linearRgbOf(const Lch& lch) {
  const double rad = lch.h * std::numbers::pi / 180;
  const double a = lch.c * std::cos(rad), b = lch.c * std::sin(rad);
  const double fy = (lch.l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  const double x = kXn * labFInv(fx), y = kYn * labFInv(fy), z = kZn * labFInv(fz);
  return {3.2404542 * x - 1.5371385 * y - 0.4985314 * z, -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
          0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
}

bool inGamut(const std::array<double, 3>& rgb) {
  // Lets a tiny rounding overshoot count as inside; `argbFromLch` clamps the channels before
  // encoding them.
  constexpr double eps = 1e-9;
  return std::ranges::all_of(rgb, [](double v) { return v >= -eps && v <= 1 + eps; });
}

}  // namespace

Argb darken(Argb c, int amount) {
  if (amount < 1) return c;
  if (amount > 100) return 0xFF000000u;
  const double r = redOf(c) / 255.0, g = greenOf(c) / 255.0, b = blueOf(c) / 255.0;
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  double h = 0, s = 0, l = (mx + mn) / 2;
  const double d = mx - mn;
  // A grey has no spread between its channels, so hue and saturation stay 0 and the divisions by
  // `d` are skipped.
  if (d > 0) {
    s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
    if (mx == r) {
      // Adding 6 when blue exceeds green keeps the hue from going negative; it is counted in
      // sixths of a turn until the division below.
      h = (g - b) / d + (g < b ? 6 : 0);
    } else if (mx == g) {
      h = (b - r) / d + 2;
    } else {
      h = (r - g) / d + 4;
    }
    h /= 6;
  }
  // `amount` is taken off as percentage points of lightness. Pure red has lightness 0.5; an amount
  // of 20 leaves 0.3, so `q` is 0.6, `p` is 0 and the result is #990000.
  l = std::clamp(l - amount / 100.0, 0.0, 1.0);
  if (s == 0) {
    const std::uint8_t v = toByte(l * 255);
    return argbOf(alphaOf(c), v, v, v);
  }
  const double q = l < 0.5 ? l * (1 + s) : l + s - l * s, p = 2 * l - q;
  return argbOf(alphaOf(c), toByte(hueToRgb(p, q, h + 1.0 / 3) * 255), toByte(hueToRgb(p, q, h) * 255),
                toByte(hueToRgb(p, q, h - 1.0 / 3) * 255));
}

Argb lerp(Argb a, Argb b, double t) {
  // The difference is computed as an int, so it may be negative, and `toByte` clamps the result
  // when `t` lies outside 0..1. Halfway from 0 to 255 is 127.5, which rounds to 128.
  auto mix = [t](std::uint8_t x, std::uint8_t y) { return toByte(x + (y - x) * t); };
  return argbOf(mix(alphaOf(a), alphaOf(b)), mix(redOf(a), redOf(b)), mix(greenOf(a), greenOf(b)),
                mix(blueOf(a), blueOf(b)));
}

Argb blendDarken(Argb c, bool darkTheme, double factor) {
  // On a dark theme the colour moves towards white, not black. Both targets are opaque, so the
  // alpha of a translucent colour rises with `factor` too.
  return lerp(c, darkTheme ? 0xFFFFFFFFu : 0xFF000000u, factor);
}

std::string hex(Argb c) { return fmt::format("#{:02X}{:02X}{:02X}", redOf(c), greenOf(c), blueOf(c)); }

Lch lchOf(Argb c) {
  const double r = linearized(redOf(c)), g = linearized(greenOf(c)), b = linearized(blueOf(c));
  const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  const double fx = labF(x / kXn), fy = labF(y / kYn), fz = labF(z / kZn);
  const double l = 116 * fy - 16, a = 500 * (fx - fy), bb = 200 * (fy - fz);
  double h = std::atan2(bb, a) * 180 / std::numbers::pi;
  // `atan2` gives -180..180 degrees; negative angles move up a full turn, so -90 becomes 270.
  if (h < 0) h += 360;
  return {l, std::hypot(a, bb), h};
}

Argb argbFromLch(const Lch& lch) {
  const double l = std::clamp(lch.l, 0.0, 100.0);
  auto rgb = linearRgbOf({l, lch.c, lch.h});
  if (!inGamut(rgb)) {
    // Bisect the chroma down to the gamut's edge at this lightness and hue.
    double lo = 0, hi = lch.c;
    // Forty halvings shrink the interval to the starting chroma divided by 2^40, far finer than a
    // channel byte can show.
    for (int i = 0; i < 40; ++i) {
      const double mid = (lo + hi) / 2;
      if (inGamut(linearRgbOf({l, mid, lch.h}))) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    // `lo` starts at grey and moves only to chromas that passed the gamut test, so it is used here
    // rather than `hi`, which did not pass.
    rgb = linearRgbOf({l, lo, lch.h});
  }
  return argbOf(0xFF, toByte(delinearized(std::clamp(rgb[0], 0.0, 1.0)) * 255),
                toByte(delinearized(std::clamp(rgb[1], 0.0, 1.0)) * 255),
                toByte(delinearized(std::clamp(rgb[2], 0.0, 1.0)) * 255));
}

}  // namespace app::common
