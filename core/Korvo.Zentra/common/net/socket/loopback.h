#pragma once
// Running a coroutine to its end on a fresh io_context, and a connected pair of
// loopback TCP connections: helpers for tests and tools.

#include <chrono>
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/coro/asio.h"
#include "common/net/socket/tcp_conn.h"

namespace zentra::common::net::socket {

/// Runs `make(executor)` on a fresh io_context until everything it started
/// has finished; rethrows what the coroutine threw. A task still waiting
/// after `limit` fails with an error naming where it was started, so a test
/// that hangs says which wait never ended instead of being killed silently.
template <class Make>
void RunTaskWithin(std::chrono::milliseconds limit, Make make,
                   std::source_location where = std::source_location::current()) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e) { failure = e; });
  io.run_for(limit);
  if (!io.stopped()) {
    throw std::runtime_error(std::string("task started at ") + where.file_name() + ":" +
                             std::to_string(where.line()) + " still waiting after " +
                             std::to_string(limit.count()) + " ms");
  }
  if (failure) std::rethrow_exception(failure);
}

/// RunTaskWithin with a bound of 60 s.
template <class Make>
void RunTask(Make make, std::source_location where = std::source_location::current()) {
  RunTaskWithin(std::chrono::seconds(60), std::move(make), where);
}

/// Two TCP connections joined over 127.0.0.1: (dialled end, accepted end).
inline Task<Result<std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>>>> LoopbackPair() {
  // Temporaries inside co_await expressions are kept out: g++ 12 mishandles them.
  auto ex = co_await asio::this_coro::executor;
  const Addr any{"tcp", "127.0.0.1", 0};
  auto l = TcpListener::Listen(ex, any);
  if (!l) co_return Fail(l.error());
  const Addr at = l->LocalAddr();
  auto dialled = co_await TcpConn::Dial(at);
  if (!dialled) co_return Fail(dialled.error());
  auto accepted = co_await l->Accept();
  if (!accepted) co_return Fail(accepted.error());
  std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> both{std::move(*dialled), std::move(*accepted)};
  co_return both;
}

}  // namespace zentra::common::net::socket
