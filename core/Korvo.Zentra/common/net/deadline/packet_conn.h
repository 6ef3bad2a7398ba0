#pragma once
// Packet connections that enforce their read deadline themselves, whatever the
// wrapped connection does with deadlines. One shared core holds the deadline
// and a one-slot mailbox; while a deadline is set, each read runs in a
// background task and the caller waits for its result or the deadline. A
// datagram that arrives after the caller gave up is held for the next read of
// the same kind. Every read style the wrapped connection offers (plain reads,
// zero-copy reads, packet-buffer reads and its read waiter) obeys the same
// deadline. Writes and everything else go straight to the wrapped connection.
//
// One reader at a time; all calls on the executor given at construction.

#include <memory>

#include "common/buf/conn.h"
#include "common/coro/asio.h"
#include "common/net/packet/packet.h"

namespace zentra::common::net::deadline {

struct PacketCore;

/// The plain shape: `ReadFrom` under the emulated deadline.
class NetPacketConn : public virtual PacketConn,
                      public Wrapper,
                      public ReplaceableReader,
                      public ReplaceableWriter {
 public:
  NetPacketConn(const asio::any_io_executor& ex, PacketConnPtr inner);
  ~NetPacketConn() override;

  /// A datagram longer than `into` is cut to it; the rest is dropped.
  Task<Result<Received>> ReadFrom(std::span<std::byte> into) override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) override;
  Result<void> Close() override;
  Addr LocalAddr() const override;
  /// Sets the wrapped connection's own deadlines; the emulated read deadline
  /// stays as it is.
  Result<void> SetDeadline(Deadline at) override;
  Result<void> SetReadDeadline(Deadline at) override;
  Result<void> SetWriteDeadline(Deadline at) override;

  /// The connection given at construction.
  Layer* Upstream() const override;
  /// False while a result is held, a background read is in flight, or an
  /// emulated deadline is set.
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }

 protected:
  std::shared_ptr<PacketCore> core_;
};

/// For a connection with zero-copy reads: `WaitReadFrom` too.
class EnhancePacketConn : public NetPacketConn, public packet::EnhancePacketConn {
 public:
  using NetPacketConn::NetPacketConn;
  Task<packet::WaitRead> WaitReadFrom() override;
};

/// `Base` with the packet-buffer reads of a buffer packet connection and its
/// read waiter under the same deadline.
template <class Base>
class WithPacketBuffers final : public Base, public buf::BufferPacketConn, public buf::PacketReadWaiterCreator {
 public:
  using Base::Base;
  /// The datagram is cut to the buffer's free room; the rest is dropped.
  Task<Result<buf::SocksAddr>> ReadPacket(buf::Buffer& b) override;
  Task<Result<void>> WritePacket(buf::Buffer b, const buf::SocksAddr& to) override;
  /// A waiter on the same core around the wrapped connection's own, or null
  /// when it has none.
  buf::PacketReadWaiterPtr CreateReadWaiter() override;
};
using SingPacketConn = WithPacketBuffers<NetPacketConn>;
using EnhanceSingPacketConn = WithPacketBuffers<EnhancePacketConn>;

/// Wraps `pc` in the shape that fits what it offers: zero-copy reads and
/// buffer packet reads → `EnhanceSingPacketConn`; only zero-copy reads →
/// `EnhancePacketConn`; only buffer packet reads → `SingPacketConn`; neither →
/// `NetPacketConn`.
PacketConnPtr NewNetPacketConn(const asio::any_io_executor& ex, PacketConnPtr pc);
/// `NewNetPacketConn` for a connection with zero-copy reads.
packet::EnhancePacketConnPtr NewEnhancePacketConn(const asio::any_io_executor& ex, packet::EnhancePacketConnPtr pc);

}  // namespace zentra::common::net::deadline
