#pragma once
// The one wait of synchronous code for a task on the engine's I/O pool.

#include <boost/asio/use_future.hpp>

#include "common/coro/io_pool.h"

namespace zentra::common::coro {

/// The result of `task`, run on a pool context other than the caller's, for
/// synchronous code off the I/O threads (the worker pool, a test's thread)
/// that needs network I/O. A task awaits the work instead.
template <class T>
T WaitOnPool(Task<T> task) {
  auto& pool = IoPool::Get();
  auto* target = &pool.NextBesideHome();
  for (std::size_t i = 0; target == IoPool::Current() && i < pool.Size(); ++i) target = &pool.Context(i);
  return asio::co_spawn(*target, std::move(task), asio::use_future).get();
}

}  // namespace zentra::common::coro
