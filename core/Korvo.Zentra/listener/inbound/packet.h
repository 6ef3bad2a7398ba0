#pragma once
// An inbound's datagram socket, on the I/O context it was opened on, and one
// datagram it received, held in a pooled buffer for the tunnel. Replies go out
// of the same socket to the client from whatever context the session runs on.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/ip/udp.hpp>

#include "common/coro/owned.h"
#include "common/net/socket/udp_conn.h"
#include "common/pool/buffer_pool.h"
#include "constant/tunnel.h"

namespace zentra::listener::inbound {

/// A datagram socket that lives on its own context. Its read loop runs there
/// (see `Reader`); any context may send through it.
class PacketSocket {
 public:
  explicit PacketSocket(std::unique_ptr<common::net::socket::UdpConn> s);
  ~PacketSocket() { Close(); }
  PacketSocket(const PacketSocket&) = delete;
  PacketSocket& operator=(const PacketSocket&) = delete;

  const common::net::Addr& LocalAddr() const { return local_; }
  const asio::any_io_executor& Executor() const { return socket_.Owner(); }
  /// The socket itself, for the read loop on its own context only.
  common::net::socket::UdpConn& Reader() const { return *raw_; }
  /// Sends `data` to `to`: from any thread at once, on the socket's context
  /// only when the kernel has no room. `data` is read in place, so it must
  /// stay until the send completes. After `Close` it fails.
  Task<Result<std::size_t>> SendTo(std::span<const std::byte> data, asio::ip::udp::endpoint to) const;
  /// Closes the socket from any thread without waiting for its context: the
  /// port is free again once this returns, the socket closes on its context.
  /// A second call does nothing.
  void Close();

 private:
  std::shared_ptr<common::net::socket::UdpConn> raw_;
  common::coro::Owned<common::net::socket::UdpConn> socket_;
  common::net::Addr local_;
  std::once_flag closed_;
  std::atomic<bool> closed_flag_{false};
};
using PacketSocketPtr = std::shared_ptr<PacketSocket>;

class PooledPacket : public constant::UDPPacket,
                     public constant::UDPPacketInAddr,
                     public constant::UDPPacketRepliesAnywhere {
 public:
  PooledPacket(PacketSocketPtr s, asio::ip::udp::endpoint client, common::net::Addr from, common::pool::Buffer buf,
               std::span<const std::byte> payload)
      : socket_(std::move(s)), client_(client), from_(std::move(from)), buf_(buf), payload_(payload) {}
  ~PooledPacket() override { Drop(); }
  std::span<const std::byte> Data() const override { return payload_; }
  /// Returns the buffer to the pool once; the payload is gone afterwards.
  void Drop() override;
  common::net::Addr LocalAddr() const override { return from_; }
  common::net::Addr InAddr() const override { return socket_->LocalAddr(); }

 protected:
  /// Sends `data` to the client from the socket it came in on; `data` is sent
  /// where it lies, without a copy.
  Task<Result<std::size_t>> SendToClient(std::span<const std::byte> data) const {
    return socket_->SendTo(data, client_);
  }

 private:
  PacketSocketPtr socket_;
  asio::ip::udp::endpoint client_;
  common::net::Addr from_;
  std::mutex mu_;
  common::pool::Buffer buf_;
  std::span<const std::byte> payload_;
};

/// What the read loop does with one datagram: `buf` (a pooled block holding
/// the `n` bytes from `from`: 16 KiB, or more for a longer datagram) is its
/// own, to hand on or to put back.
using PacketHandler = std::function<void(common::pool::Buffer buf, std::size_t n, const asio::ip::udp::endpoint& from)>;

/// The read loop of an inbound's datagram socket, on the socket's context,
/// until a read fails after `closed` is set. Datagrams are read in batches,
/// as many as the kernel has queued, each into its own pooled block that
/// travels on with it (whole, however long); the receive buffer is raised to the kernel's limit
/// first. Before each datagram it asks `tunnel` for room (see
/// `Tunnel::HasUDPRoom`). After each batch the loop waits until `tunnel` has
/// room for more (a burst the tunnel's queues cannot take yet stays in the
/// socket's receive buffer) and lets the rest of the context (the tunnel's
/// workers there) run before it reads on.
Task<void> ReadPackets(PacketSocketPtr s, std::shared_ptr<std::atomic<bool>> closed, constant::Tunnel& tunnel,
                       PacketHandler handle);

}  // namespace zentra::listener::inbound
