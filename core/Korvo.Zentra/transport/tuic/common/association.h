#pragma once
// The packet connection of one UDP association, as both TUIC versions make
// it: the client's (reads from the association's input, a `Dissociate` on
// close) and the server's (answers until the client has dissociated). The
// version supplies how a payload is sent and how a received command is read.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/net/packet/packet.h"
#include "transport/quic/quic.h"
#include "transport/tuic/common/input.h"

namespace zentra::transport::tuic {

/// A payload and its address, as an association's reader gets it.
struct Datagram {
  Bytes data;
  Address addr;
};

struct AssociationOptions {
  quic::ConnectionPtr conn;
  /// Payloads above this are refused with the datagram-too-large error
  /// naming it, before anything else is looked at.
  std::size_t limit = 65535;
  /// Sends one payload to (client) or from (server) `addr`.
  std::function<Task<Result<void>>(quic::Connection&, std::span<const std::byte>, const Address&)> send;
  /// Client: the association's received commands, and how one is read: the
  /// datagram once complete, nothing while fragments are missing.
  std::shared_ptr<PacketInput> input;
  std::function<Task<Result<std::optional<Datagram>>>(Bytes)> decode;
  /// Client: the `Dissociate` sent on a stream of its own at close.
  Bytes dissociate;
  /// Client: told the outcome of every write and of the `Dissociate`.
  std::function<void(const std::optional<Error>&)> on_result;
  /// Client: runs once, after closing.
  std::function<void()> on_close;
  /// Server: set once the client has dissociated.
  std::shared_ptr<std::atomic<bool>> write_closed;
  /// Whether `SetDeadline` also sets the read deadline (version 5); without
  /// it (version 4) only `SetReadDeadline` does.
  bool deadline_sets_read = true;
};

/// On the connection's executor.
net::packet::EnhancePacketConnPtr NewAssociationConn(AssociationOptions o);

/// The datagram-too-large error naming `limit`.
Error DatagramTooLarge(std::size_t limit);
/// Writes `wire` on a unidirectional stream of its own (opened without
/// waiting for credit) and ends it.
Task<Result<void>> SendOnUniStream(quic::Connection& conn, const Bytes& wire);

}  // namespace zentra::transport::tuic
