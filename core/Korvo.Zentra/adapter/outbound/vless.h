#pragma once
// The vless adapter: the VLESS header over plain TCP or TLS, WebSocket (with
// or without TLS), HTTP/2 or gun calls (gRPC). A UDP session carries the datagrams of one
// destination over its own stream.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/options.h"
#include "adapter/outbound/shadowsocks.h"
#include "component/tls/config.h"
#include "transport/gun/gun.h"
#include "transport/vless/vless.h"

namespace zentra::transport::vless::encryption {
class ClientInstance;
}

namespace zentra::adapter::outbound {

/// "vless" proxy entries.
struct VlessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  std::map<std::string, std::string> WSHeaders;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  std::string ClientFingerprint;
  static const common::structure::FieldTable<VlessOption>& Fields();
};

class Vless final : public Base {
 public:
  Vless(BaseOption base, VlessOption option, transport::vless::Client client,
        std::shared_ptr<component::tls::Config> carrier_tls, component::ech::ConfigPtr ech = nullptr,
        transport::stream_tls::RealityClientPtr reality = nullptr);
  ~Vless() override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                        const constant::Metadata& m) override;
  /// The carrier, then the VLESS stream for `m` (its header leaves with the
  /// first write).
  Task<Result<common::net::ConnPtr>> StreamConnContext(const context::Context& ctx, common::net::ConnPtr stream,
                                                       const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                               const constant::Metadata& m) override;
  bool SupportUOT() const override { return true; }
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::ALLNet; }
  constant::ProxyInfo GetProxyInfo() const override;
  /// Ends the pooled gun connections (network "grpc"); later gun calls fail.
  Result<void> Close() override;
  /// The encryption client every carrier runs its handshake with first.
  void UseEncryption(std::shared_ptr<transport::vless::encryption::ClientInstance> e) { encryption_ = std::move(e); }

 private:
  Task<Result<common::net::ConnPtr>> Carrier(const context::Context& ctx, common::net::ConnPtr stream);
  /// The VLESS stream for `m` over a carried stream.
  Result<common::net::ConnPtr> Request(common::net::ConnPtr carried, const constant::Metadata& m);
  /// The carried stream under the encryption layer, when there is one.
  Task<Result<common::net::ConnPtr>> Encrypt(common::net::ConnPtr carried);
  transport::gun::Config GunConfig() const;
  /// What a UDP session's request goes to: the marker for packet-addr, else
  /// the resolved destination.
  constant::Metadata UdpRequestMetadata(const constant::Metadata& resolved) const;
  /// The packet connection of the chosen UDP form over a VLESS stream.
  constant::PacketConnPtr UdpForm(common::net::ConnPtr stream, const constant::Metadata& resolved);

  VlessOption option_;
  transport::vless::Client client_;
  std::shared_ptr<component::tls::Config> carrier_tls_;  // network "ws" or "grpc" with "tls"
  component::ech::ConfigPtr ech_;                        // null without ECH
  transport::stream_tls::RealityClientPtr reality_;      // null without REALITY
  // Network "grpc": the calls of the default dialer share its connections.
  transport::gun::TransportPtr gun_;
  std::shared_ptr<transport::vless::encryption::ClientInstance> encryption_;  // null without "encryption"
};

/// The destination record of `m`: a name (or no valid IP) as a domain, else
/// IPv4 or IPv6; `xudp` marks a UDP destination as multiplexed.
Result<transport::vless::DstAddr> ParseVlessAddr(const constant::Metadata& m, bool xudp);

/// Fails on options this build does not carry yet, naming them.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

}  // namespace zentra::adapter::outbound
