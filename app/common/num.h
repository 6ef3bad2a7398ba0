#pragma once

// Number texts for display.

#include <string>

namespace app::common {

/// The number with at most one decimal and no useless fraction: 1.0 "1",
/// 1.5 "1.5", 0.04 "0".
std::string fixed(double value);

}  // namespace app::common
