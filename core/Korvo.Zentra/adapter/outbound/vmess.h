#pragma once
// The vmess adapter: the engine's VMess client over plain TCP, TLS,
// WebSocket, HTTP/2, HTTP obfuscation or gun calls; UDP as one VMess UDP
// stream per session.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/options.h"
#include "adapter/outbound/shadowsocks.h"
#include "transport/gun/gun.h"
#include "transport/vmess/vmess.h"

namespace zentra::adapter::outbound {

/// "vmess" proxy entries.
struct VmessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;
  static const common::structure::FieldTable<VmessOption>& Fields();
};

class Vmess final : public Base {
 public:
  /// `gun_tls` is used for network "grpc" with "tls" only.
  Vmess(BaseOption base, VmessOption option, transport::vmess::ClientPtr client,
        std::shared_ptr<const component::tls::Config> gun_tls, component::ech::ConfigPtr ech = nullptr,
        transport::stream_tls::RealityClientPtr reality = nullptr);

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                        const constant::Metadata& m) override;
  /// The carrier, then the VMess stream toward `m` (TCP or UDP by its network).
  Task<Result<common::net::ConnPtr>> StreamConnContext(const context::Context& ctx, common::net::ConnPtr stream,
                                                       const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                               const constant::Metadata& m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::ALLNet; }
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo GetProxyInfo() const override;
  /// Ends the shared HTTP/2 transport of network "grpc".
  Result<void> Close() override;

  const VmessOption& option() const { return option_; }
  /// The settings of gun calls (network "grpc" only).
  const std::optional<transport::gun::Config>& gun_config() const { return gun_config_; }
  /// The TLS settings of gun calls (network "grpc" with "tls" only).
  const std::shared_ptr<const component::tls::Config>& gun_tls() const { return gun_tls_; }

 private:
  Task<Result<common::net::ConnPtr>> Carrier(const context::Context& ctx, common::net::ConnPtr stream);
  /// The TLS carrier settings toward the server, offering `alpn`.
  transport::stream_tls::TLSConfig TLSSettings(std::vector<std::string> alpn) const;
  /// The VMess stream toward `m` on a carrier that is set up.
  Task<Result<common::net::ConnPtr>> VmessLayer(const context::Context& ctx, common::net::ConnPtr carrier,
                                                const constant::Metadata& m);
  Task<Result<constant::PacketConnPtr>> PacketOnStream(const context::Context& ctx, common::net::ConnPtr stream,
                                                       const constant::Metadata& m);

  VmessOption option_;
  transport::vmess::ClientPtr client_;
  std::shared_ptr<const component::tls::Config> gun_tls_;
  component::ech::ConfigPtr ech_;  // null without ECH
  transport::stream_tls::RealityClientPtr reality_;  // null without REALITY
  std::optional<transport::gun::Config> gun_config_;
  transport::gun::TransportPtr transport_;  // shared by the gun calls of DialContext
};

/// Builds the adapter; an unknown cipher, bad TLS settings of "grpc", or bad
/// REALITY and ECH settings fail here.
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

}  // namespace zentra::adapter::outbound
