#pragma once
// The version 5 handler of one connection of the TUIC server: it settles the
// authentication once (a user's token from this connection's TLS exporter),
// holds every command back until then, and hands each proxied stream to the
// server's TCP callback with the user's UUID as in-user.

#include <chrono>
#include <functional>
#include <memory>

#include "transport/quic/quic.h"
#include "transport/tuic/common/server.h"

namespace zentra::transport::tuic::v5 {

struct ServerOption {
  HandleTcpFn TcpFn;
  HandleUdpFn UdpFn;
  std::map<std::array<std::uint8_t, 16>, std::string> Users;
  int MaxUdpRelayPacketSize = 0;
  /// Associations one connection keeps (the least recently used go first).
  std::size_t MaxAssociations = 256;
  /// The clock of the reassembly expiry (the steady clock when empty).
  std::function<std::chrono::steady_clock::time_point()> Now;
};

/// `conn` lives on `owner`, where the handler is called; `uuid` names the
/// connection's associations. Answers to UDP packets may come from any
/// context.
std::unique_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, quic::ConnectionPtr conn,
                                                asio::any_io_executor owner, const std::array<std::uint8_t, 16>& uuid);

}  // namespace zentra::transport::tuic::v5
