#pragma once
// Slow, blocking work (file trees, large files, parsing) runs on a small pool
// of worker threads so that no I/O thread waits for it.

#include <type_traits>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/coro/asio.h"

namespace zentra::common::coro {

/// The process-wide worker pool.
asio::thread_pool& WorkerPool();

/// Stops the worker pool, if it was made, and waits for the work running on
/// it. A program that returns from main calls it there, as it does
/// `IoPool::StopThreads`: exit would destroy the static objects made after the
/// pool while its threads may still be using them. Not for a worker thread.
void StopWorkers();

/// Work on the worker pool that runs one piece at a time, in order.
using WorkerStrand = asio::strand<asio::thread_pool::executor_type>;
inline WorkerStrand NewWorkerStrand() { return asio::make_strand(WorkerPool().get_executor()); }

namespace detail {
template <class F>
Task<std::invoke_result_t<F>> Invoke(F fn) {
  co_return fn();
}
}  // namespace detail

/// Runs `fn` on `pool` and resumes the caller with its result on the caller's
/// own executor. (g++ 12 mishandles temporaries that live across a co_await,
/// so pass a named callable and keep awaitables in locals.)
template <class F>
auto RunBlockingOn(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F>> {
  auto work = asio::co_spawn(pool, detail::Invoke(std::move(fn)), asio::use_awaitable);
  co_return co_await std::move(work);
}

/// Runs `fn` on `strand`, after what runs there already (see `RunBlockingOn`).
template <class F>
auto RunBlockingOn(const WorkerStrand& strand, F fn) -> Task<std::invoke_result_t<F>> {
  auto work = asio::co_spawn(strand, detail::Invoke(std::move(fn)), asio::use_awaitable);
  co_return co_await std::move(work);
}

/// Runs `fn` on the worker pool (see `RunBlockingOn`).
template <class F>
auto RunBlocking(F fn) -> Task<std::invoke_result_t<F>> {
  co_return co_await RunBlockingOn(WorkerPool(), std::move(fn));
}

}  // namespace zentra::common::coro
