#pragma once
// The engine's I/O threads: one single-threaded io_context per core the
// process may run on (at least two), each run by a thread of its own until
// the process ends (a program that returns from main stops them with
// `StopThreads` at its end). A connection lives on one context and every task it
// spawns stays there, so a connection's own objects need no lock; new
// connections are spread over the contexts in turn.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "common/coro/asio.h"

namespace zentra::common::coro {

class IoPool {
 public:
  /// The process-wide pool, started on first use.
  static IoPool& Get();

  std::size_t Size() const { return contexts_.size(); }
  asio::io_context& Context(std::size_t i) { return *contexts_[i % contexts_.size()]; }
  /// The context that holds the listening sockets and the app link. Work
  /// posted to it must not wait for another context.
  asio::io_context& Home() { return *contexts_.front(); }
  /// The contexts in turn: where the next connection goes.
  asio::io_context& Next();
  /// The contexts in turn but Home, which keeps the app link and the
  /// listening sockets free of datagram traffic: where the next UDP socket
  /// goes.
  asio::io_context& NextBesideHome();
  /// The pool context whose thread is calling, or null on any other thread.
  static asio::execution_context* Current();

  /// Stops the contexts of the process-wide pool, if it was started, waits
  /// (at most five seconds) for their threads to leave them, and then for
  /// those threads to end, thread-local objects and all. A program that
  /// returns from main calls it there: exit stops the pool too, but only
  /// after it has destroyed the static objects made after the pool, which the
  /// threads may still be using.
  static void StopThreads();

  /// The number of contexts a pool makes for `cpus` processors.
  static std::size_t SizeFor(unsigned cpus);
  /// The processors the process may run on.
  static unsigned UsableCpus();

 private:
  explicit IoPool(std::size_t n);
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> next_beside_home_{0};
};

}  // namespace zentra::common::coro
