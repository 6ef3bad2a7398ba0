#pragma once
// Asio TCP sockets as engine stream connections, with read and write deadlines
// enforced by timers, and a loopback-friendly listener for tests and tools.

#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "common/coro/asio.h"
#include "common/net/contract/conn.h"
#include "common/net/socket/socket_conn.h"

namespace zentra::common::net::socket {

class TcpConn final : public SocketConn<asio::ip::tcp::socket>, public HalfCloser,
                      public ReadinessWaiter,
                      public SpliceEndpoint {
 public:
  explicit TcpConn(asio::ip::tcp::socket s);
  /// What the code that made a socket knows of it already, so that the
  /// connection need not ask the kernel again.
  struct Known {
    Addr local;
    Addr remote;
    bool no_delay = false;  ///< TCP_NODELAY is on (inherited from a listener)
  };
  TcpConn(asio::ip::tcp::socket s, Known known);
  ~TcpConn() override;

  /// An Asio socket on `ex` for `fd`, a connected or connecting TCP socket
  /// that the caller opened itself non-blocking and close-on-exec (and never
  /// duplicated): Asio is told so, which spares it the calls that would make
  /// the descriptor non-blocking and take it out of epoll before closing.
  /// Closes `fd` on failure.
  static Result<asio::ip::tcp::socket> Adopt(const asio::any_io_executor& ex, int fd, bool v6);

  /// Connects to `to` (an IP literal host).
  static Task<Result<std::unique_ptr<TcpConn>>> Dial(const Addr& to);

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override;
  Task<Result<void>> WaitReadable() override;
  bool NotifiesReadable() const override { return true; }
  void WhenReadable(Done<void> done) override;
  bool ReceivesWhenReady() const override { return true; }
  void WhenReceived(std::span<std::byte> into, Done<std::size_t> done) override;
  void NoteDrained() override;
  Result<std::size_t> ReadNow(std::span<std::byte> into) override;
  /// `NoteDrained` for a socket not yet a connection: one just opened, before
  /// it connects, has nothing to read until readiness says so. On the
  /// socket's (single-threaded) executor.
  static void NoteNothingToRead(asio::ip::tcp::socket& s);
  Task<Result<void>> WaitWritable() override;
  int SpliceDescriptor() override { return closed_ ? -1 : socket_.native_handle(); }

  asio::ip::tcp::socket& Socket() { return socket_; }
  /// Keeps `token` until the connection is closed (or destroyed).
  void Hold(std::shared_ptr<void> token) { held_ = std::move(token); }

 private:
  std::shared_ptr<void> held_;
  std::byte peeked_{};  // where `WhenReadable` peeks
  // The peer's end was read: the reactor reports it once, so later reads and
  // waits answer it from here instead of waiting for an edge that came.
  bool eof_ = false;
  // The error a read met (a reset, say): later reads and waits give it again,
  // as the reactor would not report it a second time.
  int failed_errno_ = 0;
  Error ReadFailure(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (!closed_ && ec.category() == boost::system::system_category() && ec != asio::error::operation_aborted &&
               ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::interrupted) {
      failed_errno_ = ec.value();
    }
    return read_.Map(ec, closed_);
  }
  /// What a read or wait gives before it looks at the socket, if anything.
  std::optional<Error> ReadGate() const;
  /// A read of what has arrived, without waiting; `keep_failure` makes an
  /// error stay for the reads after it. Its callers have passed `ReadGate`.
  Result<std::size_t> Receive(std::span<std::byte> into, bool keep_failure);
  /// Whether a read may find data: not after one drained the socket, until
  /// the reactor sees readiness again.
  bool MaybeReadable();
  /// The next read or wait looks before it waits: a read shorter than asked
  /// for does not prove the socket dry.
  void NoteMaybeReadable();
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
