#pragma once
// Asio TCP sockets as engine stream connections, with read and write deadlines
// enforced by timers, and a loopback-friendly listener for tests and tools.

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "common/coro/asio.h"
#include "common/net/conn.h"
#include "common/net/socket/io_side.h"

namespace zentra::common::net::socket {

/// The engine's address of an Asio endpoint. An IPv6 zone is the decimal
/// interface index (none for index 0).
Addr FromEndpoint(const char* network, const asio::ip::address& ip, std::uint16_t port);
/// The Asio address of an engine address whose host is an IP literal.
Result<asio::ip::address> ToAsioAddress(const Addr& a);

class TcpConn final : public Conn, public HalfCloser {
 public:
  explicit TcpConn(asio::ip::tcp::socket s);
  ~TcpConn() override;

  /// Connects to `to` (an IP literal host).
  static Task<Result<std::unique_ptr<TcpConn>>> Dial(const Addr& to);

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  Result<void> Close() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(Deadline at) override { return (read_.Set(at), write_.Set(at), Result<void>{}); }
  Result<void> SetReadDeadline(Deadline at) override { return (read_.Set(at), Result<void>{}); }
  Result<void> SetWriteDeadline(Deadline at) override { return (write_.Set(at), Result<void>{}); }
  Result<void> CloseWrite() override;

  asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  IoSide read_;
  IoSide write_;
  Addr local_;
  Addr remote_;
  bool closed_ = false;
};

/// A TCP listener handing out `TcpConn`s.
class TcpListener {
 public:
  /// Listens on `at` (an IP literal host; port 0 picks one).
  static Result<TcpListener> Listen(const asio::any_io_executor& ex, const Addr& at);
  Task<Result<std::unique_ptr<TcpConn>>> Accept();
  Addr LocalAddr() const;
  void Close();

 private:
  explicit TcpListener(asio::ip::tcp::acceptor a) : acceptor_(std::move(a)) {}
  asio::ip::tcp::acceptor acceptor_;
};

}  // namespace zentra::common::net::socket
