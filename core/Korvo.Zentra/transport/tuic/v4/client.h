#pragma once
// The TUIC version 4 client: proxied TCP connections and UDP associations
// to one server over one QUIC connection at a time, authenticated with the
// token digest. A `Connect` is answered by a `Response`, read before the
// connection is handed out or, with fast open, at its first read.

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "transport/tuic/common/client.h"

namespace zentra::transport::tuic::v4 {

struct ClientOption {
  component::tls::Config TlsConfig;
  quic::Config QuicConfig;
  std::array<std::uint8_t, 32> Token{};
  UdpRelayMode RelayMode = UdpRelayMode::kNative;
  std::string CongestionController;
  bool ReduceRtt = false;
  /// How long the `Response` may take; zero or less: no limit.
  std::chrono::milliseconds RequestTimeout{0};
  int MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  std::int64_t MaxOpenStreams = 100;
  int CWND = 0;
  /// How long a closed stream still counts (5 s; tests shorten it).
  std::chrono::milliseconds ReleaseDelay{std::chrono::seconds(5)};
};

inline const Error ErrConnectFailed{"connect failed"};

/// A client for the TCP role (`udp` false) or the UDP role.
std::shared_ptr<Client> NewClient(std::shared_ptr<const ClientOption> option, bool udp, constant::Dialer* dialer);

}  // namespace zentra::transport::tuic::v4
