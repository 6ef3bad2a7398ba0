#pragma once
// The version 4 handler of one connection of the TUIC server: it settles the
// authentication once (one of the configured token digests), holds every
// command back until then, answers each proxied stream with a `Response`
// ahead of any relayed byte, and hands UDP packets on with a way to answer.

#include <chrono>
#include <memory>
#include <vector>

#include "transport/quic/quic.h"
#include "transport/tuic/common/server.h"

namespace zentra::transport::tuic::v4 {

struct ServerOption {
  HandleTcpFn TcpFn;
  HandleUdpFn UdpFn;
  std::vector<std::array<std::uint8_t, 32>> Tokens;
  int MaxUdpRelayPacketSize = 0;
  /// Associations one connection keeps (the least recently used go first).
  std::size_t MaxAssociations = 256;
};

/// As the version 5 handler: `conn` lives on `owner`, where the handler is
/// called; `uuid` names the connection's associations.
std::unique_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, quic::ConnectionPtr conn,
                                                asio::any_io_executor owner, const std::array<std::uint8_t, 16>& uuid);

}  // namespace zentra::transport::tuic::v4
