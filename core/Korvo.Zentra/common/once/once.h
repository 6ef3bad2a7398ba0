#pragma once
// A run-once guard that can be re-armed, so that a database load can run
// again after Reset.

#include <atomic>
#include <mutex>
#include <utility>

namespace zentra::common::once {

class Once {
 public:
  /// Runs f unless a previous Do (since the last Reset) already ran it.
  /// Concurrent callers wait until the running call has finished.
  template <class F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::forward<F>(f)();
    done_.store(true, std::memory_order_release);
  }

  bool Done() const { return done_.load(std::memory_order_acquire); }

  /// Marks the guard as not yet run (under its lock, so not during a Do).
  void Reset() {
    std::lock_guard lock(mu_);
    done_.store(false, std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

}  // namespace zentra::common::once
