#pragma once
// The TUIC version 5 client: proxied TCP connections to one server over a
// single QUIC connection, dialled on first use, authenticated once (the
// token from the connection's TLS exporter), shared by every request and
// replaced once it has ended. The connection lives on its transport's
// executor; requests from other contexts reach it through the bridge.

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/coro/owned.h"
#include "common/coro/semaphore.h"
#include "transport/tuic/common/client.h"

namespace zentra::transport::tuic::v5 {

struct ClientOption {
  /// Server name, certificate checks and ALPN of the QUIC handshake.
  component::tls::Config TlsConfig;
  quic::Config QuicConfig;
  std::array<std::uint8_t, 16> Uuid{};
  std::string Password;
  UdpRelayMode RelayMode = UdpRelayMode::kNative;
  std::string CongestionController;
  bool ReduceRtt = false;
  int MaxUdpRelayPacketSize = 0;
  std::int64_t MaxOpenStreams = 100;
  int CWND = 0;
  /// How long a closed stream still counts (5 s; tests shorten it).
  std::chrono::milliseconds ReleaseDelay{std::chrono::seconds(5)};
};

/// A client for the TCP role (`udp` false) or the UDP role.
std::shared_ptr<Client> NewClient(std::shared_ptr<const ClientOption> option, bool udp, constant::Dialer* dialer);

}  // namespace zentra::transport::tuic::v5
