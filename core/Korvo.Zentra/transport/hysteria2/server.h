#pragma once
// The Hysteria2 service: one QUIC endpoint over one or more UDP sockets (a
// single connection table, so a client hopping between the sockets' ports
// keeps its connection). Each connection speaks HTTP/3; a POST /auth with a
// known password authenticates it and answers 233 with the rates, every
// other request goes to the masquerade handler (404 without one). After the
// authentication, streams that open with 0x401 are proxy streams (before it
// they are refused) and datagrams are UDP messages of sessions the client
// numbers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/http/http.h"
#include "common/net/contract/conn.h"
#include "transport/hysteria2/client.h"
#include "transport/quic/http3/http3.h"
#include "transport/quic/quic.h"

namespace zentra::transport::hysteria2 {

/// One proxy stream: the authenticated user's name, the stream (its
/// response already sent), the "host:port" it asks for and the client's address.
using TCPHandler = std::function<Task<void>(std::string user, ConnPtr conn, std::string address, Addr source)>;
/// One UDP session: `ReadFrom` gives each payload with its destination,
/// `WriteTo` sends a reply with its source. It reads as ended once idle.
using UDPHandler = std::function<Task<void>(std::string user, PacketConnPtr session, Addr source)>;

/// Offered by the session connections `UDPHandler` gets: the session's id.
class SessionIdentity {
 public:
  virtual ~SessionIdentity() = default;
  virtual std::uint32_t SessionId() const = 0;
};

struct ServiceConfig {
  quic::ServerTLSPtr tls;
  quic::Config quic;
  /// Password to user name.
  std::map<std::string, std::string> users;
  std::uint64_t send_bps = 0, recv_bps = 0;
  bool ignore_client_bandwidth = false;
  std::string salamander;
  /// Answers every request that is not a valid authentication; 404 when empty.
  quic::http3::AsyncHandler masquerade;
  int cwnd = 0;
  std::size_t udp_mtu = kDefaultUDPMTU;
  bool udp = true;
  std::chrono::milliseconds udp_idle{std::chrono::seconds(60)};
  TCPHandler tcp;
  UDPHandler udp_handler;
  /// Called with what the server installed for each authenticated
  /// connection, and the client's announced rate (tests).
  std::function<void(const Negotiated&, std::uint64_t client_rx)> on_negotiated;
};

/// The server's choice: BBR when the client's rate is unknown or ignored,
/// else Brutal at the smaller of it and our send rate (0 = no limit).
Negotiated ServerNegotiate(std::uint64_t client_rx, std::uint64_t send_bps, bool ignore_client_bandwidth);

class Service {
 public:
  /// A service on `sockets` (at least one), made on `ex`; it accepts once
  /// `Serve` runs. Closing it closes the sockets.
  static Result<std::shared_ptr<Service>> New(asio::any_io_executor ex, std::shared_ptr<const ServiceConfig> config,
                                              std::vector<PacketConnPtr> sockets);
  ~Service();
  /// The accept loop; returns with the endpoint's error (after `Close`).
  Task<Result<void>> Serve();
  void Close();
  Addr LocalAddr() const;
  std::size_t Connections() const;

  struct State;

 private:
  explicit Service(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};
using ServicePtr = std::shared_ptr<Service>;

}  // namespace zentra::transport::hysteria2
