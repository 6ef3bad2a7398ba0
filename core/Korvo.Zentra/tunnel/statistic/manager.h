#pragma once
// The engine-wide traffic counters: bytes since the last tick, bytes per
// second, and totals, for all traffic and for traffic through proxies only.

#include <atomic>
#include <cstdint>

namespace zentra::tunnel::statistic {

/// One set of counters (all traffic, or proxy traffic only).
struct Counters {
  std::atomic<std::int64_t> uploadTemp{0};
  std::atomic<std::int64_t> downloadTemp{0};
  std::atomic<std::int64_t> uploadBlip{0};
  std::atomic<std::int64_t> downloadBlip{0};
  std::atomic<std::int64_t> uploadTotal{0};
  std::atomic<std::int64_t> downloadTotal{0};

  void Reset();
  /// Moves the bytes since the last tick into the per-second figures.
  void Tick();
};

class Manager {
 public:
  Counters& All() { return all_; }
  Counters& Proxy() { return proxy_; }
  const Counters& All() const { return all_; }
  const Counters& Proxy() const { return proxy_; }

  /// Bytes moved, counted into the totals and the current second.
  void PushUploaded(std::int64_t n, bool through_proxy);
  void PushDownloaded(std::int64_t n, bool through_proxy);

  /// Sets all twelve counters to 0.
  void ResetStatistic();

  /// The resident memory of the engine's process; the last known figure when
  /// the operating system cannot tell it now.
  std::uint64_t Memory();
  std::uint64_t LastMemory() const { return memory_.load(); }

 private:
  Counters all_;
  Counters proxy_;
  std::atomic<std::uint64_t> memory_{0};
};

/// The single statistics manager.
Manager& DefaultManager();

}  // namespace zentra::tunnel::statistic
