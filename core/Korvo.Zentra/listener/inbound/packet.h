#pragma once
// An inbound's datagram socket, on the I/O context it was opened on, and one
// datagram it received, held in a pooled buffer for the tunnel. Replies go out
// of the same socket to the client from whatever context the session runs on.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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

/// The context that reads a new inbound datagram socket. Beside Home while
/// the pool has contexts enough; on two, the sessions of what one reads run
/// on the other (Home among them), so the sockets take turns on both and
/// each thread reads some flows and sends others.
asio::io_context& PacketContext();
/// The index in a pool of `contexts` of the context that reads the `turn`th
/// socket (counted from 0) of `PacketContext`.
std::size_t PacketContextIndex(std::size_t contexts, std::size_t turn);

/// What every datagram from one client on one socket shares, made once for
/// the flow: the socket and client replies go to, the client's address, and
/// its text, which is the tunnel's key for the flow's session.
struct PacketFlow {
  PacketFlow(PacketSocketPtr s, const asio::ip::udp::endpoint& c);
  PacketSocketPtr socket;
  asio::ip::udp::endpoint client;
  common::net::Addr from;
  std::string key;
};
using PacketFlowPtr = std::shared_ptr<const PacketFlow>;

/// One datagram in a pooled buffer, with its own record: it is the tunnel's
/// adapter itself, so handing it on makes nothing more than this one block.
class PooledPacket : public constant::PacketAdapter,
                     public constant::UDPPacketInAddr,
                     public constant::UDPPacketRepliesAnywhere,
                     public std::enable_shared_from_this<PooledPacket> {
 public:
  PooledPacket(PacketFlowPtr flow, common::pool::Buffer buf, std::span<const std::byte> payload,
               const constant::Metadata& m)
      : flow_(std::move(flow)), buf_(buf), payload_(payload), md_(m) {}
  ~PooledPacket() override { Drop(); }
  std::span<const std::byte> Data() const override { return payload_; }
  /// Returns the buffer to the pool once, whoever calls it and however often;
  /// the payload must not be used afterwards.
  void Drop() override;
  common::net::Addr LocalAddr() const override { return flow_->from; }
  common::net::Addr InAddr() const override { return flow_->socket->LocalAddr(); }
  constant::UDPPlacement Placement() const override { return constant::UDPPlacement::kAnywhere; }
  const std::string& Key() const override { return flow_->key; }
  constant::Metadata& Metadata() const override { return md_; }
  constant::MetadataPtr SharedMetadata() const override {
    return constant::MetadataPtr(weak_from_this().lock(), &md_);
  }

 protected:
  /// Sends `data` to the client from the socket it came in on; `data` is sent
  /// where it lies, without a copy.
  Task<Result<std::size_t>> SendToClient(std::span<const std::byte> data) const {
    return flow_->socket->SendTo(data, flow_->client);
  }

 private:
  PacketFlowPtr flow_;
  std::atomic<bool> dropped_{false};
  common::pool::Buffer buf_;
  std::span<const std::byte> payload_;
  mutable constant::Metadata md_;
};

/// Hands `packet` to the tunnel with its own record.
template <class P>
void HandOn(constant::Tunnel& tunnel, std::shared_ptr<P> packet) {
  constant::MetadataPtr md(packet, &packet->Metadata());
  tunnel.HandleUDPPacket(std::move(packet), std::move(md));
}

/// A read loop's memo of the clients it heard from last: each one's flow and
/// the record its datagrams start from, made once and copied per datagram.
/// A few clients at a time (associations sharing one socket) each keep
/// theirs; beyond that the oldest is made anew when it comes back.
class FlowMemo {
 public:
  struct Entry {
    PacketFlowPtr flow;
    constant::Metadata base;
    /// Free for the caller: what `base` was made from beyond the client.
    std::vector<std::uint8_t> target;
    std::uint64_t generation = 0;
    bool admitted = false;
  };
  /// The entry of `client`, and whether it was there; a new one holds its
  /// flow on `s`, and the rest is for the caller to fill.
  std::pair<Entry*, bool> Find(const PacketSocketPtr& s, const asio::ip::udp::endpoint& client);

 private:
  static constexpr std::size_t kSize = 8;
  std::array<Entry, kSize> entries_;
  std::size_t next_ = 0;  // the one made anew next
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
