#pragma once
// The Hysteria (version 1) client: one QUIC connection to the server carries
// every proxied TCP connection as a stream and every UDP session as a stream
// (its anchor) plus QUIC datagrams. It picks the UDP carrier, runs the hello,
// installs the server-granted rate's controller, reconnects when the
// connection is gone, and routes incoming datagrams to their sessions.
//
// Threading: a client and what it returns live on the executor its calls run
// on; callers on other contexts reach it through `common::coro::Owned`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/congestion/congestion.h"
#include "common/coro/semaphore.h"
#include "common/net/contract/conn.h"
#include "transport/hysteria/conns/udp/udp.h"
#include "transport/hysteria/obfs/obfs.h"
#include "transport/quic/quic.h"

namespace zentra::transport::hysteria::core {

using common::net::Addr;
using common::net::ConnPtr;
using common::net::PacketConnPtr;
using conns::udp::PacketDialer;
using conns::udp::PacketDialerPtr;

inline const Error ErrClientClosed{"closed"};
inline const Error ErrFakeTCPUnsupported{"faketcp is not supported on this platform"};

/// Makes the controller of a new connection for the rate the server granted.
using CongestionFactory = std::function<common::congestion::CongestionControlPtr(std::uint64_t bps)>;

struct ClientConfig {
  /// "host:port" of the server.
  std::string server_addr;
  /// Port-hopping list, or empty.
  std::string server_ports;
  /// "", "udp", "wechat-video" or "faketcp".
  std::string protocol;
  std::uint64_t send_bps = 0, recv_bps = 0;
  std::string auth;
  CongestionFactory congestion_factory;
  obfs::ObfuscatorPtr obfuscator;
  /// TLS and QUIC settings of every dial (the remote is filled in).
  quic::DialOptions quic;
  std::chrono::milliseconds hop_interval{std::chrono::seconds(10)};
  bool fast_open = false;
};

/// Dials QUIC over the carrier `protocol` names; the endpoint owns it.
Task<Result<quic::ConnectionPtr>> QUICDial(const ClientConfig& c, PacketDialerPtr dialer);

struct SessionQueue;
struct SessionTable {
  std::map<std::uint32_t, std::shared_ptr<SessionQueue>> sessions;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}
  ~Client();

  Task<Result<ConnPtr>> DialTCP(std::string host, std::uint16_t port, PacketDialerPtr dialer);
  /// A UDP session: `ReadFrom` gives each datagram with its source,
  /// `WriteTo` sends one (fragmented when it exceeds a datagram).
  Task<Result<PacketConnPtr>> DialUDP(PacketDialerPtr dialer);
  /// Closes the connection with code 0; every later dial fails with "closed".
  Result<void> Close();

  /// For tests: the connection in use.
  quic::ConnectionPtr Session() const { return session_; }

 private:
  struct Opened {
    quic::ConnectionPtr conn;
    quic::StreamPtr stream;
  };
  Task<Result<void>> ConnectToServer(PacketDialerPtr dialer);
  Task<Result<Opened>> OpenStreamWithReconnect(PacketDialerPtr dialer);

  ClientConfig config_;
  quic::ConnectionPtr session_;
  quic::StreamPtr control_;
  common::coro::Semaphore reconnect_{1};
  bool closed_ = false;
  std::shared_ptr<SessionTable> table_ = std::make_shared<SessionTable>();
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace zentra::transport::hysteria::core
