#pragma once
// A count of running tasks that a coroutine can wait to reach zero.

#include <atomic>

#include "common/coro/asio.h"
#include "common/coro/semaphore.h"

namespace zentra::common::batch {

class WaitGroup {
 public:
  void Add() { count_.fetch_add(1, std::memory_order_relaxed); }
  void Done() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) zero_.Release();
  }
  /// Waits until no task counted by `Add` is running.
  Task<void> Wait() {
    // Each fall to zero leaves one permit; a stale one only makes us look again.
    while (count_.load(std::memory_order_acquire) > 0) co_await zero_.Acquire();
  }

 private:
  std::atomic<long> count_{0};
  coro::Semaphore zero_{0};
};

}  // namespace zentra::common::batch
