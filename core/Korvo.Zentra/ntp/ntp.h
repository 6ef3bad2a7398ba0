#pragma once
// The engine's wall clock: the system time corrected by the offset that the
// running time service last measured. Client TLS settings take their clock
// from here.

#include <chrono>

namespace zentra::ntp {

using TimePoint = std::chrono::system_clock::time_point;

/// The system time plus the measured offset (zero while no time service runs).
/// Never fails, never blocks.
TimePoint Now();

/// The offset `Now` adds to the system time.
std::chrono::nanoseconds Offset();

}  // namespace zentra::ntp
