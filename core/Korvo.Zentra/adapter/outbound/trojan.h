#pragma once
// The trojan adapter: a Trojan client over TLS, over WebSocket on TLS, or
// over gun calls (gRPC) on TLS.
// Streams open with command 1, UDP sessions with command 3 and carry their
// datagrams as frames on the same stream.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/options.h"
#include "adapter/outbound/shadowsocks.h"
#include "transport/shadowsocks/core/cipher.h"
#include "component/tls/config.h"
#include "transport/gun/gun.h"
#include "transport/trojan/trojan.h"

namespace zentra::adapter::outbound {

/// "ss-opts" of trojan.
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method = "AES-128-GCM";
  std::string Password;
  static const common::structure::FieldTable<TrojanSSOption>& Fields();
};

/// "trojan" proxy entries.
struct TrojanOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;  ///< given, even empty, it replaces the carrier's default
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  std::string ClientFingerprint;
  static const common::structure::FieldTable<TrojanOption>& Fields();
};

class Trojan final : public Base {
 public:
  Trojan(BaseOption base, TrojanOption option, std::shared_ptr<component::tls::Config> carrier_tls,
         component::ech::ConfigPtr ech = nullptr, transport::stream_tls::RealityClientPtr reality = nullptr,
         transport::shadowsocks::core::CipherPtr ss_cipher = nullptr);
  ~Trojan() override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                        const constant::Metadata& m) override;
  /// The carrier, then the Trojan header for `m` (command 3 for UDP).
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

  const transport::trojan::Key56& HexPassword() const { return hex_password_; }

 private:
  Task<Result<common::net::ConnPtr>> Carrier(const context::Context& ctx, common::net::ConnPtr stream);
  /// The Trojan header for `m` over a carried stream.
  Result<common::net::ConnPtr> Request(common::net::ConnPtr carried, const constant::Metadata& m);
  transport::gun::Config GunConfig() const;

  TrojanOption option_;
  transport::trojan::Key56 hex_password_;
  std::shared_ptr<component::tls::Config> carrier_tls_;  // null unless network "ws" or "grpc"
  component::ech::ConfigPtr ech_;                        // null without ECH
  transport::stream_tls::RealityClientPtr reality_;      // null without REALITY
  transport::shadowsocks::core::CipherPtr ss_cipher_;    // null without "ss-opts"
  // Network "grpc": the calls of the default dialer share its connections.
  transport::gun::TransportPtr gun_;
};

/// Fails on options this build does not carry (named in the error) and on
/// TLS settings that cannot be completed.
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

}  // namespace zentra::adapter::outbound
