#pragma once
// Running a coroutine to its end on a fresh io_context, and a connected pair of
// loopback TCP connections: helpers for tests and tools.

#include <chrono>
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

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

// Two loopback TCP connections whose kernel buffers hold a few kilobytes,
// so that both sockets are full while both ends write. The sizes are set
// before the connection is made: shrunk later, a receive buffer falls below
// the segments the sender was promised, and loopback TCP waits on its
// persist timer instead. Throws when the connection fails.
inline Task<std::pair<ConnPtr, ConnPtr>> SmallBufferPair() {
  auto ex = co_await asio::this_coro::executor;
  const asio::socket_base::send_buffer_size send(16384);
  const asio::socket_base::receive_buffer_size receive(16384);
  asio::ip::tcp::acceptor acceptor(ex);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.set_option(send);
  acceptor.set_option(receive);  // accepted sockets take the listener's sizes
  acceptor.bind({asio::ip::address_v4::loopback(), 0});
  acceptor.listen();
  asio::ip::tcp::socket dialled(ex);
  dialled.open(asio::ip::tcp::v4());
  dialled.set_option(send);
  dialled.set_option(receive);
  using namespace boost::asio::experimental::awaitable_operators;
  auto [connected, taken] = co_await (dialled.async_connect(acceptor.local_endpoint(), kAwait) &&
                                      acceptor.async_accept(kAwait));
  auto [accept_error, accepted] = std::move(taken);
  if (connected || accept_error) throw std::runtime_error("loopback connection with small buffers failed");
  co_return std::make_pair(std::make_unique<TcpConn>(std::move(dialled)), std::make_unique<TcpConn>(std::move(accepted)));
}

}  // namespace zentra::common::net::socket
