#include "app/common/base/num.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace app::common {

std::string fixed(double value) {
  // The formatter rounds an exact half to even (3.25 to 3.2): a value whose
  // tenths end exactly in a half is moved one step away from zero first, so
  // halves round away from zero and every other value rounds as before.
  const double tenths = value * 10;
  if (std::isfinite(tenths) && std::fma(value, 10, -tenths) == 0 &&
      std::fabs(tenths - std::trunc(tenths)) == 0.5) {
    value = std::nextafter(value, std::copysign(std::numeric_limits<double>::infinity(), value));
  }
  std::string s = fmt::format("{:.1f}", value);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

double ap(double value, double textScaleFactor) { return value * ((textScaleFactor - 1) * 0.5 + 1); }

}  // namespace app::common
