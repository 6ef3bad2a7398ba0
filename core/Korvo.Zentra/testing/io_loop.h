#pragma once
// An io_context on a thread of its own, for tests that run engine tasks from
// plain test code. `Run` waits for a task's result (bounded: a task that
// never finishes fails the test run instead of hanging it). On destruction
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

}  // namespace zentra::testing
