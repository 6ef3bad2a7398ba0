#pragma once
// The Hysteria2 client: one QUIC connection to the server, authenticated by
// an HTTP/3 POST /auth; every proxied TCP connection is a bidirectional
// stream opened beside HTTP/3's own streams, every UDP session rides QUIC
// datagrams under a session id of ours. After the authentication the
// exchanged rates choose the connection's controller (Brutal or BBR). The
// client connects lazily and again when the connection is gone.
//
// Threading: a client and what it returns live on the executor its calls
// run on; callers on other contexts reach it through `common::coro::Owned`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/congestion/congestion.h"
#include "common/coro/semaphore.h"
#include "common/net/contract/conn.h"
#include "component/loopback/detector.h"
#include "transport/hysteria/conns/udp/udp.h"
#include "transport/quic/quic.h"

namespace zentra::transport::hysteria2 {

using common::net::Addr;
using common::net::ConnPtr;
using common::net::PacketConnPtr;
using hysteria::conns::udp::PacketDialer;
using hysteria::conns::udp::PacketDialerPtr;

inline const Error ErrClientClosed{"closed"};
inline const Error ErrUDPDisabled{"UDP not enabled"};

inline constexpr std::size_t kDefaultUDPMTU = 1197;

/// What one side installs after the authentication.
struct Negotiated {
  bool brutal = false;
  /// Brutal's rate, bytes per second (0 with BBR).
  std::uint64_t bps = 0;
  friend bool operator==(const Negotiated&, const Negotiated&) = default;
};

/// The controller a side installs: Brutal at `bps` or BBR with `cwnd`
/// packets of initial window (0: the controller's default).
common::congestion::CongestionControlPtr NewController(const Negotiated& n, int cwnd);

/// The client's choice from its own send rate and the server's answer
/// ("auto" or a decimal receive rate; 0 = unlimited).
Negotiated ClientNegotiate(std::uint64_t send_bps, std::string_view server_rx);

struct ClientConfig {
  /// "host:port" of the server.
  std::string server_addr;
  /// Port-hopping list ("1000-1002,80"), or empty.
  std::string server_ports;
  std::chrono::milliseconds hop_interval{std::chrono::seconds(30)};
  std::uint64_t send_bps = 0, recv_bps = 0;
  std::string password;
  /// Salamander's password; empty for none.
  std::string salamander;
  /// TLS and QUIC settings of every dial (the remote is filled in).
  quic::DialOptions quic;
  int cwnd = 0;
  std::size_t udp_mtu = kDefaultUDPMTU;
  /// Called with what the client installed on each new connection (tests).
  std::function<void(const Negotiated&)> on_negotiated;
};

struct ClientSessions;

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientConfig config);
  ~Client();

  /// A stream to `address` ("host:port"). While it lives the loop detector
  /// knows it as one of `flow` (the flow of the dial's context).
  Task<Result<ConnPtr>> DialTCP(std::string address, PacketDialerPtr dialer,
                                component::loopback::FlowPtr flow = nullptr);
  /// A UDP session: `ReadFrom` gives each datagram with its source,
  /// `WriteTo` sends one (in fragments when it exceeds a datagram). Known
  /// as one of `flow` as a stream is.
  Task<Result<PacketConnPtr>> DialUDP(PacketDialerPtr dialer, component::loopback::FlowPtr flow = nullptr);
  /// Closes the connection with `reason`; every later dial fails with "closed".
  Result<void> Close(std::string reason = "");

  /// For tests: the connection in use.
  quic::ConnectionPtr Session() const;

  struct State;

 private:
  Task<Result<void>> Connect(PacketDialerPtr dialer);
  Task<Result<quic::ConnectionPtr>> Current(PacketDialerPtr dialer);

  std::shared_ptr<State> st_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace zentra::transport::hysteria2
