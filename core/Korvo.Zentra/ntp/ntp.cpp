#include "ntp/ntp.h"

#include <atomic>
#include <cstdint>

namespace zentra::ntp {

namespace {
// Written by the time service once it runs; zero until then.
std::atomic<std::int64_t> offset_ns{0};
}  // namespace

std::chrono::nanoseconds Offset() { return std::chrono::nanoseconds(offset_ns.load(std::memory_order_relaxed)); }

TimePoint Now() {
  const auto offset = Offset();
  const auto now = std::chrono::system_clock::now();
  if (offset.count() == 0) return now;
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset);
}

}  // namespace zentra::ntp
