#pragma once
// The engine's wall clock: the system time corrected by the offset that the
// running time service last measured. Client TLS settings take their clock
// from here. The service itself lives in ntp/service; it publishes its
// offset here so that the clock needs nothing above the foundation.

#include <chrono>
#include <cstdint>

namespace zentra::ntp {

using TimePoint = std::chrono::system_clock::time_point;

/// The system time plus the measured offset (zero while no time service runs).
/// Never fails, never blocks.
TimePoint Now();

/// The offset `Now` adds to the system time.
std::chrono::nanoseconds Offset();

/// Makes a new time service the current one (offset 0 until it publishes);
/// its identity for the calls below.
std::uint64_t BeginService();
/// Sets the offset of `Now`, when `service` is still the current one.
void PublishOffset(std::uint64_t service, std::chrono::nanoseconds offset);
/// Ends `service`: when it is the current one, no service is current from
/// here and the offset returns to 0.
void EndService(std::uint64_t service);

}  // namespace zentra::ntp
