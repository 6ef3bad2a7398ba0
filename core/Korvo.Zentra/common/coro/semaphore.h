#pragma once
// A counting semaphore for coroutines. Unlike a mutex it has no owner: a permit
// taken in one task may be given back by another.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "common/coro/asio.h"

namespace zentra::common::coro {

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// Waits until a permit is free and takes it.
  Task<void> Acquire();
  /// Takes a permit when one is free at once.
  bool TryAcquire();
  /// Gives one permit back, waking the longest waiter on its own executor.
  void Release();

 private:
  std::mutex mu_;
  std::size_t permits_;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace zentra::common::coro
