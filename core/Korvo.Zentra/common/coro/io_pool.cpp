#include "common/coro/io_pool.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zentra::common::coro {
namespace {
thread_local asio::execution_context* t_current = nullptr;
}  // namespace

std::size_t IoPool::SizeFor(unsigned cpus) { return std::max<std::size_t>(cpus, 2); }

IoPool::IoPool(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Asio opens a context's reactor descriptors on its first socket or
    // timer; opening them now keeps a later shortage of descriptors from
    // failing a context instead of one accept.
    asio::ip::tcp::socket socket(*contexts_.back());
    asio::steady_timer timer(*contexts_.back());
  }
  for (auto& c : contexts_) {
    std::thread([ctx = c.get()] {
      t_current = ctx;
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    }).detach();
  }
}

unsigned IoPool::UsableCpus() {
  // The processors this process may run on (taskset, a cpuset), not all the
  // machine has: threads beyond them only take turns on the same cores.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    if (const int n = CPU_COUNT(&allowed); n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

IoPool& IoPool::Get() {
  // Lives for the process; its threads never join.
  static IoPool* pool = new IoPool(SizeFor(UsableCpus()));
  return *pool;
}

asio::io_context& IoPool::Next() { return Context(next_.fetch_add(1, std::memory_order_relaxed)); }

asio::io_context& IoPool::NextBesideHome() {
  if (contexts_.size() < 2) return Home();
  return Context(1 + next_beside_home_.fetch_add(1, std::memory_order_relaxed) % (contexts_.size() - 1));
}

asio::execution_context* IoPool::Current() { return t_current; }

}  // namespace zentra::common::coro
