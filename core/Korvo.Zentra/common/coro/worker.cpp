#include "common/coro/worker.h"

#include <atomic>

namespace zentra::common::coro {
namespace {
std::atomic<asio::thread_pool*> g_made{nullptr};
}  // namespace

asio::thread_pool& WorkerPool() {
  // Two threads for slow work, and one more so that the action thread's
  // serialised part (a strand here) never waits for both to come free.
  static asio::thread_pool pool(3);
  [[maybe_unused]] static const bool noted = (g_made.store(&pool, std::memory_order_release), true);
  return pool;
}

void StopWorkers() {
  if (auto* pool = g_made.load(std::memory_order_acquire)) {
    pool->stop();
    pool->join();
  }
}

}  // namespace zentra::common::coro
