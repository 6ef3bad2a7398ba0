#pragma once

// The support pages' texts of times and amounts. Each page has its own rule;
// times are shown in local time.

#include <QString>

#include <cstdint>

namespace app::support {

/// The ticket list: "yyyy-MM-dd HH:mm", 0 the epoch itself; a time past the
/// calendar's range "Time error".
QString listTime(std::int64_t secs);
/// The ticket conversation: "Unknown time" for 0 or less, else as `listTime`.
QString detailTime(std::int64_t secs);
/// Traffic days and notice dates: "yyyy-MM-dd"; past the range "Time error".
QString dayText(std::int64_t secs);
/// Bytes in B below 1024 (as a whole number), else KB, MB or GB with two
/// decimals, powers of 1024.
QString formatBytes(std::int64_t bytes);

}  // namespace app::support
