#pragma once
// The packet connection wrappers as this package offers them, and a packet
// connection bound to one remote address that serves as a stream connection.

#include "common/coro/asio.h"
#include "common/net/deadline/packet_conn.h"
#include "common/net/packet/packet.h"

namespace zentra::common::net {

using packet::EnhancePacketConn;
using packet::EnhancePacketConnPtr;
using packet::NewEnhancePacketConn;
using packet::NewRefPacketConn;
using packet::NewThreadSafePacketConn;

/// `pc` with its read deadline enforced by the wrapper.
inline EnhancePacketConnPtr NewDeadlineEnhancePacketConn(const asio::any_io_executor& ex, EnhancePacketConnPtr pc) {
  return deadline::NewEnhancePacketConn(ex, std::move(pc));
}

/// A packet connection bound to `remote`: `Write` sends one datagram there,
/// `Read` takes one datagram from any sender. It is also the enhanced packet
/// connection it wraps. One reading task at a time; it declares neither side
/// replaceable, so a copy routine always goes through it.
class BindPacketConn final : public Conn, public EnhancePacketConn, public Wrapper {
 public:
  BindPacketConn(PacketConnPtr pc, Addr remote) : pc_(NewEnhancePacketConn(std::move(pc))), remote_(std::move(remote)) {}

  /// One datagram, cut to `into`; the sender is dropped.
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return pc_->WriteTo(from, remote_); }
  Addr RemoteAddr() const override { return remote_; }
  /// The wrapped connection's, or 0.0.0.0 port 0 when it has none.
  Addr LocalAddr() const override;

  Task<Result<Received>> ReadFrom(std::span<std::byte> into) override { return pc_->ReadFrom(into); }
  Task<packet::WaitRead> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) override {
    return pc_->WriteTo(from, to);
  }
  Result<void> Close() override { return pc_->Close(); }
  Result<void> SetDeadline(Deadline at) override { return pc_->SetDeadline(at); }
  Result<void> SetReadDeadline(Deadline at) override { return pc_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(Deadline at) override { return pc_->SetWriteDeadline(at); }
  Layer* Upstream() const override { return pc_.get(); }

 private:
  EnhancePacketConnPtr pc_;
  Addr remote_;
};

inline ConnPtr NewBindPacketConn(PacketConnPtr pc, Addr remote) {
  return std::make_unique<BindPacketConn>(std::move(pc), std::move(remote));
}

}  // namespace zentra::common::net
