#pragma once
// For tests: an io_context run by a thread of its own until stopped, and a
// task run there with its result awaited.

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "common/coro/asio.h"

namespace zentra::common::coro {

class ThreadLoop {
 public:
  ThreadLoop() : guard_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  ~ThreadLoop() { Stop(); }
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;
  /// Stops the context and joins its thread; what is queued stays queued.
  void Stop() {
    guard_.reset();
    io.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::thread::id Id() const { return thread_.get_id(); }
  asio::any_io_executor Executor() { return io.get_executor(); }
  /// Runs `task` here and waits for its result.
  template <class T>
  T Run(Task<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  asio::io_context io{1};

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace zentra::common::coro
