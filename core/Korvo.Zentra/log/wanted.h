#pragma once
// Whether a log line would reach anyone, for code on a hot path that would
// rather not format a line that nobody sees.

#include "log/log.h"

namespace zentra::log {

/// Whether a line of `level` reaches anyone now: standard output (at or above
/// the current level) or a subscriber (any level).
bool Wanted(LogLevel level);

}  // namespace zentra::log
