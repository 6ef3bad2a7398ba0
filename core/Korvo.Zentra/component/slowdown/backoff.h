#pragma once
// Exponentially growing waits between failing attempts, with optional jitter.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zentra::component::slowdown {

using Nanos = std::chrono::nanoseconds;

class Backoff {
 public:
  Backoff() = default;
  Backoff(double factor, bool jitter, Nanos min, Nanos max)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}
  Backoff(const Backoff& o) : Factor(o.Factor), Jitter(o.Jitter), Min(o.Min), Max(o.Max) { attempt_ = o.attempt_.load(); }

  /// The wait for attempt `attempt`; does not change the counter.
  Nanos ForAttempt(double attempt) const;
  /// The wait for the current attempt; the counter moves on by one.
  Nanos Duration();
  void Reset() { attempt_.store(0); }
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  void AddAttempt() { attempt_.fetch_add(1); }

  double Factor = 0;        ///< 0 or less means 2
  bool Jitter = false;      ///< draw each wait between Min and the computed value
  Nanos Min{0};          ///< 0 or less means 100 ms
  Nanos Max{0};          ///< 0 or less means 10 s

 private:
  std::atomic<std::uint64_t> attempt_{0};
};

}  // namespace zentra::component::slowdown
