#include "ntp/ntp.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zentra::ntp {

namespace {
// Written by the current time service; zero while none runs. Readers take
// no lock; writers serialise so a stopped service cannot clobber a newer one.
std::atomic<std::int64_t> offset_ns{0};
std::mutex writer_mu;
std::uint64_t current = 0;
std::uint64_t last_id = 0;
}  // namespace

std::chrono::nanoseconds Offset() { return std::chrono::nanoseconds(offset_ns.load(std::memory_order_relaxed)); }

TimePoint Now() {
  const auto offset = Offset();
  const auto now = std::chrono::system_clock::now();
  if (offset.count() == 0) return now;
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset);
}

std::uint64_t BeginService() {
  std::lock_guard lock(writer_mu);
  current = ++last_id;
  offset_ns.store(0, std::memory_order_relaxed);
  return current;
}

void PublishOffset(std::uint64_t service, std::chrono::nanoseconds offset) {
  std::lock_guard lock(writer_mu);
  if (service == current) offset_ns.store(offset.count(), std::memory_order_relaxed);
}

void EndService(std::uint64_t service) {
  std::lock_guard lock(writer_mu);
  if (service != current) return;
  current = 0;
  offset_ns.store(0, std::memory_order_relaxed);
}

}  // namespace zentra::ntp
