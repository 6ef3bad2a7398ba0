#pragma once
// The tuic adapter: streams and UDP sessions over QUIC to one TUIC server,
// in protocol version 4 when the entry has a token and version 5 otherwise
// (uuid and password). The clients, their QUIC connections and the choice
// between them belong to the TUIC client pool.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/shadowsocks.h"
#include "component/tls/config.h"
#include "transport/tuic/pool.h"

namespace zentra::adapter::outbound {

/// "tuic" proxy entries.
struct TuicOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Token;
  std::string UUID;
  std::string Password;
  std::string Ip;
  int HeartbeatInterval = 0;
  std::optional<std::vector<std::string>> ALPN;
  bool ReduceRtt = false;
  int RequestTimeout = 0;
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  int MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  int MaxOpenStreams = 0;
  int CWND = 0;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool UDPOverStream = false;
  int UDPOverStreamVersion = 0;
  static const common::structure::FieldTable<TuicOption>& Fields();
};

/// What `NewTuic` computes from an entry (the defaults written back).
struct TuicSettings {
  TuicOption option;
  transport::quic::Config quic;
  std::int64_t stream_budget = 0;
  /// The largest payload the client relays in one datagram.
  int max_udp_relay_packet_size = 0;
  int max_datagram_frame_size = 0;
};
Result<TuicSettings> TuicSettingsOf(const TuicOption& option);

class Tuic final : public Base {
 public:
  Tuic(BaseOption base, TuicSettings settings, transport::tuic::PoolClientPtr pool);

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                        const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                               const constant::Metadata& m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::ALLNet; }
  constant::ProxyInfo GetProxyInfo() const override;

  const TuicSettings& Settings() const { return settings_; }
  const transport::tuic::PoolClientPtr& Pool() const { return pool_; }

 private:
  /// A QUIC transport over a fresh UDP socket toward the server.
  Task<Result<transport::tuic::DialResult>> DialWithDialer(const context::Context& ctx, constant::Dialer& dialer);
  transport::tuic::DialFunc Dial();
  Task<Result<common::net::ConnPtr>> Stream(const context::Context& ctx, constant::Dialer& dialer,
                                            const constant::Metadata& m);

  TuicSettings settings_;
  transport::tuic::PoolClientPtr pool_;
};

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);

}  // namespace zentra::adapter::outbound
