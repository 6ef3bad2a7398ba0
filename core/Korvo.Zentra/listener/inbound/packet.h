#pragma once
// One datagram received by an inbound's socket, held in a pooled buffer for
// the tunnel; replies go out of the same socket to the client.

#include <memory>
#include <mutex>
#include <vector>

#include "common/net/socket/udp_conn.h"
#include "common/pool/buffer_pool.h"
#include "constant/tunnel.h"

namespace zentra::listener::inbound {

class PooledPacket : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  PooledPacket(std::shared_ptr<common::net::socket::UdpConn> s, common::net::Addr from, common::pool::Buffer buf,
               std::span<const std::byte> payload)
      : socket_(std::move(s)), from_(std::move(from)), buf_(buf), payload_(payload) {}
  ~PooledPacket() override { Drop(); }
  std::span<const std::byte> Data() const override { return payload_; }
  /// Returns the buffer to the pool once; the payload is gone afterwards.
  void Drop() override;
  common::net::Addr LocalAddr() const override { return from_; }
  common::net::Addr InAddr() const override { return socket_->LocalAddr(); }

 protected:
  /// Sends `data` to the client from the I/O thread that owns the socket.
  Task<Result<std::size_t>> SendToClient(std::vector<std::byte> data);

 private:
  std::shared_ptr<common::net::socket::UdpConn> socket_;
  common::net::Addr from_;
  std::mutex mu_;
  common::pool::Buffer buf_;
  std::span<const std::byte> payload_;
};

}  // namespace zentra::listener::inbound
