#pragma once

// Short texts of dates for display.

#include <QString>

#include <string>

#include "app/common/base/datetime.h"

namespace app::common {

/// The local date "YYYY-MM-DD".
std::string show(const DateTime& t);
/// The local date and time "YYYY-MM-DD HH:MM:SS".
std::string showFull(const DateTime& t);
/// True when `t` lies before the present.
bool isBeforeNow(const DateTime& t);
/// The age of `t` at `now` as a localised text: "Just", "3 Minutes Ago", "1 Years Ago".
QString lastUpdateTimeDesc(const DateTime& t, const DateTime& now = DateTime::now());

}  // namespace app::common
