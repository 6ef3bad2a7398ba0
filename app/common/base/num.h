#pragma once

// Number texts for display, and sizes scaled for the text size.

#include <string>

namespace app::common {

/// The number with at most one decimal and no useless fraction: 1.0 "1",
/// 1.5 "1.5", 0.04 "0".
std::string fixed(double value);

/// `value` scaled for the text size: times ((textScaleFactor - 1) * 0.5 + 1),
/// so half the change of the text itself; the caller passes the theme's factor.
double ap(double value, double textScaleFactor);

}  // namespace app::common
