#pragma once
// What the TUIC clients of both versions offer the client pool, what they
// are given to reach the server, and the stream connection they hand out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "common/net/contract/conn.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "context/context.h"
#include "transport/quic/quic.h"

namespace zentra::transport::tuic {

namespace net = common::net;

inline const Error ErrTooManyStreams{"tuic: too many open streams"};
inline const Error ErrClientClosed{"tuic: client closed"};

/// The code a client closes its QUIC connection with when it drops it.
inline constexpr std::uint64_t kClientCloseCode = 0xFFFFFFF0;

/// One byte: 0 each UDP packet on a stream of its own, 1 in a QUIC datagram.
enum class UdpRelayMode : std::uint8_t { kQuic = 0, kNative = 1 };

/// What a dial function gives: the QUIC transport (bound to a UDP socket),
/// the executor it lives on, and the server's address.
struct DialResult {
  quic::TransportPtr transport;
  asio::any_io_executor owner;
  net::Addr server;
  /// The transport runs on a plain UDP socket of this host and outlives its
  /// connections, so the client pool may share it between the connections
  /// of one dialer; otherwise it ends with its one connection.
  bool shareable = false;
};
using DialFunc = std::function<Task<Result<DialResult>>(const context::Context&, constant::Dialer&)>;

/// A TUIC client of either version, as the pool uses it.
class Client {
 public:
  virtual ~Client() = default;
  virtual void Close() = 0;
  virtual Task<Result<net::ConnPtr>> DialContextWithDialer(const context::Context& ctx, const constant::Metadata& m,
                                                           constant::Dialer& dialer, DialFunc dial) = 0;
  virtual constant::Dialer* DialerRef() const = 0;
  virtual std::chrono::steady_clock::time_point LastVisited() const = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx,
                                                                  const constant::Metadata& m,
                                                                  constant::Dialer& dialer, DialFunc dial) = 0;
  virtual std::int64_t OpenStreams() const = 0;
  virtual void SetLastVisited(std::chrono::steady_clock::time_point t) = 0;
};

/// Whether `err` ends the QUIC connection it came from (closed by either
/// side, timed out, reset, or its transport gone): such a connection is
/// never handed out again.
bool IsConnectionError(const Error& err);

/// Sets the QUIC stack's controller named "cubic", "new_reno", "bbr" (its
/// second generation), "bbr_zentra_v1" or "bbr_zentra_v2"; any other name
/// leaves `config` as it is.
void SelectController(std::string_view name, quic::Config& config);

/// A bidirectional QUIC stream as a connection. `Close` runs once: it stops
/// reading (code 0), ends the sending side, then runs `on_close`; every
/// `Close` returns the first one's result. Lives where the stream lives.
net::ConnPtr NewStreamConn(quic::StreamPtr stream, net::Addr local, net::Addr remote,
                           std::function<void()> on_close);

}  // namespace zentra::transport::tuic
