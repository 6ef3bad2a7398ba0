#pragma once
// Connections that move packet buffers: the extended stream connection (reads
// into and writes from a Buffer), the buffer packet connection (datagrams in
// Buffers with a socks address), and the read waiters through which a
// connection picks and fills the buffer itself.

#include <memory>
#include <utility>

#include "common/buf/buffer.h"
#include "common/buf/socks_addr.h"
#include "common/net/contract/conn.h"

namespace zentra::common::buf {

using net::Task;

/// A stream connection that also reads into and writes from packet buffers.
/// The defaults go through `Read` and `Write`; layers override them where they
/// can do better.
class ExtendedConn : public net::Conn {
 public:
  /// One read into the buffer's free room; the end moves forward by the count.
  /// A buffer without free room fails with `ErrShortBuffer`.
  virtual Task<Result<void>> ReadBuffer(Buffer& b);
  /// Writes all bytes of `b`; the buffer is released afterwards.
  virtual Task<Result<void>> WriteBuffer(Buffer b);
};
using ExtendedConnPtr = std::unique_ptr<ExtendedConn>;

/// Marks an extended connection whose buffer read is an operation of its own,
/// not its plain read into the buffer's room: a copy from it reads buffers.
class OwnBufferRead {
 public:
  virtual ~OwnBufferRead() = default;
};

/// `c` itself when it already is an extended connection, else an adapter that
/// forwards everything to it (and that a copy routine skips).
ExtendedConnPtr NewExtendedConn(net::ConnPtr c);

/// The base of stream wrappers: owns the wrapped connection and forwards every
/// operation to it (the buffer operations to its own when it has them).
/// Subclasses override what they change.
class ConnWrapper : public ExtendedConn, public net::Wrapper {
 public:
  explicit ConnWrapper(net::ConnPtr inner)
      : inner_(std::move(inner)), ext_(net::CapabilityCast<ExtendedConn>(inner_.get())) {}

  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  Task<Result<void>> ReadBuffer(Buffer& b) override {
    return ext_ != nullptr ? ext_->ReadBuffer(b) : ExtendedConn::ReadBuffer(b);
  }
  Task<Result<void>> WriteBuffer(Buffer b) override {
    return ext_ != nullptr ? ext_->WriteBuffer(std::move(b)) : ExtendedConn::WriteBuffer(std::move(b));
  }
  Result<void> Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return inner_.get(); }

 protected:
  net::Conn& inner() const { return *inner_; }

 private:
  net::ConnPtr inner_;
  ExtendedConn* ext_;
};

/// A packet connection that also reads and writes packet buffers addressed by
/// socks addresses. The packet connection is a virtual base, so that one
/// object can also be another kind of packet connection.
class BufferPacketConn : public virtual net::PacketConn {
 public:
  /// Receives one datagram into the buffer's free room (cut to fit) and moves
  /// its end; returns the sender.
  virtual Task<Result<SocksAddr>> ReadPacket(Buffer& b) = 0;
  /// Sends the buffer's bytes as one datagram to `to`; the buffer is released.
  virtual Task<Result<void>> WritePacket(Buffer b, const SocksAddr& to) = 0;
};

/// One datagram handed over by a packet read waiter: the buffer now belongs to
/// the caller.
struct Packet {
  Buffer buffer;
  SocksAddr from;
};

/// A packet connection's own read path, which chooses and fills the buffer.
class PacketReadWaiter {
 public:
  virtual ~PacketReadWaiter() = default;
  /// Sets the headroom and MTU for later reads; true when the caller must copy
  /// the data out (the waiter cannot honour the options).
  virtual bool InitializeReadWaiter(ReadWaitOptions options) = 0;
  virtual Task<Result<Packet>> WaitReadPacket() = 0;
};
using PacketReadWaiterPtr = std::unique_ptr<PacketReadWaiter>;

/// Offered by packet connections that have a read waiter.
class PacketReadWaiterCreator {
 public:
  virtual ~PacketReadWaiterCreator() = default;
  /// The waiter, or null when this connection has none after all.
  virtual PacketReadWaiterPtr CreateReadWaiter() = 0;
};

/// The read waiter of `pc`, when it offers one.
inline PacketReadWaiterPtr CreatePacketReadWaiter(net::Layer* pc) {
  auto* creator = dynamic_cast<PacketReadWaiterCreator*>(pc);
  return creator != nullptr ? creator->CreateReadWaiter() : nullptr;
}

/// A stream connection's own buffer read path.
class StreamReadWaiter {
 public:
  virtual ~StreamReadWaiter() = default;
  /// As `PacketReadWaiter::InitializeReadWaiter`.
  virtual bool InitializeReadWaiter(ReadWaitOptions options) = 0;
  /// The next bytes, in a buffer that now belongs to the caller.
  virtual Task<Result<Buffer>> WaitReadBuffer() = 0;
};

}  // namespace zentra::common::buf
