#pragma once
// The TUIC QUIC server: it accepts QUIC connections on one UDP socket and
// hands every stream and datagram, by its first byte (the protocol version),
// to that version's handler of the connection.

#include <chrono>
#include <memory>

#include "common/net/socket/udp_conn.h"
#include "transport/quic/quic.h"
#include "transport/tuic/common/client.h"
#include "transport/tuic/common/server.h"

namespace zentra::transport::tuic {

struct ServerOption {
  HandleTcpFn TcpFn;
  HandleUdpFn UdpFn;
  quic::ServerTLSPtr TlsConfig;
  quic::Config QuicConfig;
  /// Version 4 token digests; a non-empty list enables version 4.
  std::vector<std::array<std::uint8_t, 32>> Tokens;
  /// Version 5 accounts; one entry enables version 5.
  std::map<std::array<std::uint8_t, 16>, std::string> Users;
  std::string CongestionController;
  std::chrono::milliseconds AuthenticationTimeout{std::chrono::seconds(3)};
  int MaxUdpRelayPacketSize = 0;
  /// Initial window in packets of the controller each connection gets
  /// (`SetCongestionController`).
  int CWND = 0;
};

class Server {
 public:
  /// A server on `socket` that lives on the context of `ex`, made on any
  /// thread (nothing of it runs there before this returns); it accepts once
  /// `Serve` runs. The socket stays the caller's: the server reads and writes
  /// it through a descriptor of its own, which closing the server (on `ex`)
  /// closes, and the caller closes the socket itself.
  static Result<std::shared_ptr<Server>> New(asio::any_io_executor ex, std::shared_ptr<const ServerOption> option,
                                             net::socket::UdpConn& socket);
  ~Server();

  /// The accept loop; returns with the listener's error (after `Close`).
  Task<Result<void>> Serve();
  Result<void> Close();
  net::Addr LocalAddr() const;

 private:
  struct State;
  explicit Server(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace zentra::transport::tuic
