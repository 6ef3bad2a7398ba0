#pragma once
// What the TUIC server hands on and the contract of its version handlers.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/net/buffered_conn.h"
#include "common/net/conn.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"
#include "transport/tuic/common/wire.h"

namespace zentra::transport::tuic {

/// Amends a connection's record before routing (the inbound's additions).
using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;
/// Sets the record's in-user.
Addition WithInUser(std::string user);

/// Receives each proxied TCP stream with its SOCKS-form destination.
using HandleTcpFn = std::function<Task<Result<void>>(net::ConnPtr conn, Bytes destination, Additions additions)>;
/// Receives each complete proxied UDP packet; answers go through its write-back.
using HandleUdpFn =
    std::function<Result<void>(Bytes destination, constant::UDPPacketPtr packet, Additions additions)>;

/// Offered by the UDP packets the handlers pass on: the QUIC connection's
/// remote address behind the association's name ("tuic-<uuid>-<id>"),
/// which is the packet's `LocalAddr`.
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  virtual net::Addr RawAddr() const = 0;
};

/// The close codes of a failed and of a missing authentication.
inline constexpr std::uint64_t kAuthenticationFailedCode = 0xFFFFFFF1;
inline constexpr std::uint64_t kAuthenticationTimeoutCode = 0xFFFFFFF2;

/// One version's handler of one connection. The server calls it on the
/// connection's executor, from one task per stream and datagram.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual bool AuthOk() const = 0;
  /// One datagram, version byte included.
  virtual Task<Result<void>> HandleMessage(std::span<const std::byte> datagram) = 0;
  /// One bidirectional stream, its first byte not yet read.
  virtual Task<Result<void>> HandleStream(std::unique_ptr<net::BufferedConn> conn) = 0;
  /// The authentication time-out has passed.
  virtual void HandleTimeout() = 0;
  /// One unidirectional stream, its first byte not yet read.
  virtual Task<Result<void>> HandleUniStream(net::BufferedConn& reader) = 0;
};

}  // namespace zentra::transport::tuic
