/*
 * Remembers one colour facility without owning it, and packs colour components into ARGB.
 */
#include "app/common/platform_colors.h"

#include <cmath>

namespace app::common {
namespace {
PlatformColors* installed = nullptr;
}  // namespace

PlatformColors* platformColors() { return installed; }
void installPlatformColors(PlatformColors* colors) { installed = colors; }

std::optional<std::uint32_t> opaqueColor(double red, double green, double blue) {
  // Alpha fills the top byte, then red, green and blue follow at bits 16, 8 and 0: (1, 0.5, 0)
  // gives 0xFFFF8000.
  std::uint32_t argb = 0xFF000000u;
  int shift = 16;
  for (double c : {red, green, blue}) {
    if (!(c >= 0.0 && c <= 1.0)) return std::nullopt;  // also NaN
    argb |= static_cast<std::uint32_t>(std::lround(c * 255.0)) << shift;
    shift -= 8;
  }
  return argb;
}

}  // namespace app::common
