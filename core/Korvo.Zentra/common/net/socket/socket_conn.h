#pragma once
// What the stream connections over an Asio socket share: the engine's form of
// the socket's addresses, the read and write deadline sides, and closing once.

#include <boost/asio/ip/address.hpp>

#include "common/coro/asio.h"
#include "common/net/contract/conn.h"
#include "common/net/socket/io_side.h"

namespace zentra::common::net::socket {

/// The engine's address of an Asio endpoint. An IPv6 zone is the decimal
/// interface index (none for index 0).
Addr FromEndpoint(const char* network, const asio::ip::address& ip, std::uint16_t port);
/// The Asio address of an engine address whose host is an IP literal.
Result<asio::ip::address> ToAsioAddress(const Addr& a);

template <class Socket>
class SocketConn : public Conn {
 public:
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(Deadline at) override { return (read_.Set(at), write_.Set(at), Result<void>{}); }
  Result<void> SetReadDeadline(Deadline at) override { return (read_.Set(at), Result<void>{}); }
  Result<void> SetWriteDeadline(Deadline at) override { return (write_.Set(at), Result<void>{}); }

 protected:
  /// Takes a connected socket; `network` ("tcp", "udp") goes into both addresses.
  SocketConn(Socket s, const char* network)
      : socket_(std::move(s)), read_(socket_, IoSide::Paired{}), write_(socket_, read_) {
    boost::system::error_code ec;
    const auto l = socket_.local_endpoint(ec);
    local_ = FromEndpoint(network, l.address(), l.port());
    const auto r = socket_.remote_endpoint(ec);
    remote_ = FromEndpoint(network, r.address(), r.port());
  }
  /// Takes a connected socket whose two ends the caller knows already.
  SocketConn(Socket s, Addr local, Addr remote)
      : socket_(std::move(s)), read_(socket_, IoSide::Paired{}), write_(socket_, read_),
        local_(std::move(local)), remote_(std::move(remote)) {}
  /// `CloseOnce` of this socket.
  Result<boost::system::error_code> CloseSocket() { return CloseOnce(socket_, closed_, read_, write_); }

  Socket socket_;
  IoSide read_;
  IoSide write_;
  Addr local_;
  Addr remote_;
  bool closed_ = false;
};

}  // namespace zentra::common::net::socket
