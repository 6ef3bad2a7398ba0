#include "app/common/base/num.h"

#include <fmt/format.h>

namespace app::common {

std::string fixed(double value) {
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
