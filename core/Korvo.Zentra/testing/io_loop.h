#pragma once
// An io_context on a thread of its own, for tests that run engine tasks from
// plain test code. `Run` waits for a task's result (bounded: a task that
// never finishes fails the test run instead of hanging it); `RunIn` runs a
// function on any context and waits the same way. On destruction
// the loop first lets started work finish (blocking work on the worker pool
// posts back to this context), then stops.

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "common/coro/asio.h"

namespace zentra::testing {

struct IoLoop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::promise<void> drained;
  std::thread thread{[this] {
    io.run();
    drained.set_value();
  }};
  ~IoLoop() {
    work.reset();
    if (drained.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) io.stop();
    thread.join();
  }
  template <class T>
  T Run(Task<T> task, std::chrono::seconds bound = std::chrono::seconds(60)) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    if (f.wait_for(bound) != std::future_status::ready) std::abort();
    return f.get();
  }
};

/// Runs `fn` on `ex` from plain test code (never from `ex` itself) and waits
/// for it, bounded like `IoLoop::Run`.
template <class F>
void RunIn(const asio::any_io_executor& ex, F&& fn) {
  std::promise<void> done;
  asio::post(ex, [&] {
    fn();
    done.set_value();
  });
  if (done.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::abort();
}

/// Keeps the thread of `ex` parked in a posted function from construction
/// until `Release` (or destruction, or 30 s), for tests that show a caller
/// never waits for a busy context.
class BusyContext {
 public:
  explicit BusyContext(const asio::any_io_executor& ex) {
    std::promise<void> parked;
    auto entered = parked.get_future();
    asio::post(ex, [go = go_.get_future(), parked = std::move(parked)]() mutable {
      parked.set_value();
      go.wait_for(std::chrono::seconds(30));
    });
    entered.wait();
  }
  ~BusyContext() { Release(); }
  BusyContext(const BusyContext&) = delete;
  BusyContext& operator=(const BusyContext&) = delete;
  void Release() {
    if (released_) return;
    released_ = true;
    go_.set_value();
  }

 private:
  std::promise<void> go_;
  bool released_ = false;
};

}  // namespace zentra::testing
