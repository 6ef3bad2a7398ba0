#pragma once
// The version 5 handler of one connection of the TUIC server: it settles the
// authentication once (a user's token from this connection's TLS exporter),
// holds every command back until then, and hands each proxied stream to the
// server's TCP callback with the user's UUID as in-user.

#include <memory>

#include "transport/quic/quic.h"
#include "transport/tuic/common/server.h"

namespace zentra::transport::tuic::v5 {

struct ServerOption {
  HandleTcpFn TcpFn;
  HandleUdpFn UdpFn;
  std::map<std::array<std::uint8_t, 16>, std::string> Users;
  int MaxUdpRelayPacketSize = 0;
};

/// `conn` outlives the handler; `uuid` names the connection's associations.
std::unique_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, quic::Connection& conn,
                                                const std::array<std::uint8_t, 16>& uuid);

}  // namespace zentra::transport::tuic::v5
