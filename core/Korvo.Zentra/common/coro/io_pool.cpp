#include "common/coro/io_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zentra::common::coro {
namespace {
thread_local asio::execution_context* t_current = nullptr;

// The process-wide pool's threads, counted while they run their contexts.
struct Running {
  std::mutex mu;
  std::condition_variable left;
  std::size_t threads = 0;
  pid_t owner = 0;  // a forked child has none of them
  IoPool* pool = nullptr;
  // Joined once they have left their contexts: a thread that has counted
  // itself out still runs its thread-local destructors (the TLS code's HMAC
  // contexts, OpenSSL's per-thread state), which must end before exit
  // destroys the static objects and OpenSSL's own state beneath them.
  std::vector<std::thread> handles;
};
Running& TheRunning() {
  static auto* r = new Running();
  return *r;
}

// A program that returns from main (a test program; the engine itself ends
// with _Exit) destroys its static objects while the pool's threads still run
// tasks that use them, the sentinel errors first of all. Exit stops the
// threads before the objects made before the pool go; those made later go
// first, so such a program stops them itself at the end of main.
void StopAtExit() { IoPool::StopThreads(); }
}  // namespace

void IoPool::StopThreads() {
  // The threads are stopped and awaited; a thread held up longer than the
  // bound is left as it was.
  Running& r = TheRunning();
  if (r.pool == nullptr || r.owner != ::getpid()) return;
  for (std::size_t i = 0; i < r.pool->Size(); ++i) r.pool->Context(i).stop();
  const std::size_t caller = IoPool::Current() != nullptr ? 1 : 0;  // called on a pool thread
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(r.mu);
    if (!r.left.wait_for(lock, std::chrono::seconds(5), [&] { return r.threads <= caller; })) return;
    ended.swap(r.handles);
  }
  // The calling pool thread is left to end as it was.
  for (auto& t : ended) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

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
  Running& running = TheRunning();
  {
    std::lock_guard lock(running.mu);
    running.threads += contexts_.size();
  }
  for (auto& c : contexts_) {
    std::thread t([ctx = c.get(), &running] {
      t_current = ctx;
      {
        auto guard = asio::make_work_guard(*ctx);
        ctx->run();
      }
      std::lock_guard lock(running.mu);
      --running.threads;
      running.left.notify_all();
    });
    std::lock_guard lock(running.mu);
    running.handles.push_back(std::move(t));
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
  // Lives for the process; its threads run until the process ends, or until
  // exit stops them before the static objects go.
  static IoPool* pool = [] {
    auto* p = new IoPool(SizeFor(UsableCpus()));
    TheRunning().owner = ::getpid();
    TheRunning().pool = p;
    std::atexit(StopAtExit);
    return p;
  }();
  return *pool;
}

asio::io_context& IoPool::Next() { return Context(next_.fetch_add(1, std::memory_order_relaxed)); }

asio::io_context& IoPool::NextBesideHome() {
  if (contexts_.size() < 2) return Home();
  return Context(1 + next_beside_home_.fetch_add(1, std::memory_order_relaxed) % (contexts_.size() - 1));
}

asio::execution_context* IoPool::Current() { return t_current; }

}  // namespace zentra::common::coro
