/*
 * Checks that the semaphore limits how many tasks hold a permit at once on a thread pool, and that
 * a permit released by another task reaches the next Acquire.
 */
#include "common/coro/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

namespace zentra::common::coro {
namespace {

TEST(Semaphore, BoundsConcurrencyAcrossThreads) {
  asio::thread_pool pool(4);
  Semaphore sem(2);
  std::atomic<int> inside{0}, most{0}, done{0};
  for (int i = 0; i < 40; ++i) {
    asio::co_spawn(pool, [&]() -> Task<void> {
      co_await sem.Acquire();
      int now = ++inside;
      int seen = most.load();
      // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
      // another task has recorded at least now.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {}
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(kAwait);
      --inside;
      sem.Release();
      ++done;
    }, asio::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(most.load(), 2);
}

TEST(Semaphore, ReleasedByAnotherTask) {
  asio::io_context io;
  Semaphore sem(1);
  bool second = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await sem.Acquire();
    // Handed over: a different task gives the permit back.
    asio::co_spawn(io, [&]() -> Task<void> { sem.Release(); co_return; }, asio::detached);
    co_await sem.Acquire();
    second = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(second);
  // Two takes and one release leave 1 - 1 + 1 - 1 = 0, whichever of the release and second take
  // came first.
  EXPECT_FALSE(sem.TryAcquire());
}

}  // namespace
}  // namespace zentra::common::coro
