#pragma once
// The hysteria adapter: turns the entry into the Hysteria client's settings
// (TLS, QUIC windows, rates, authentication, obfuscation, Brutal at the
// granted rate) and hands the client a packet dialer per call. The client
// lives on the executor of its first caller; other contexts reach it there.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/shadowsocks.h"
#include "common/coro/lazy_owned.h"
#include "transport/hysteria/core/client.h"

namespace zentra::adapter::outbound {

/// "hysteria" proxy entries.
struct HysteriaOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up;
  int UpSpeed = 0;
  std::string Down;
  int DownSpeed = 0;
  std::string Auth;
  std::string AuthString;
  std::string Obfs;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::optional<std::vector<std::string>> ALPN;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int HopInterval = 0;
  static const common::structure::FieldTable<HysteriaOption>& Fields();

  /// Upload and download rates in bytes per second.
  Result<std::pair<std::uint64_t, std::uint64_t>> Speed() const;
};

/// The Brutal window and pacer defaults of the adapter's controller.
inline constexpr std::int64_t kHysteriaMaxDatagramSize = 1252;
inline constexpr std::uint64_t kHysteriaStreamWindow = 1572864, kHysteriaMaxStreamWindow = 15728640;
inline constexpr std::uint64_t kHysteriaConnWindow = 6710886, kHysteriaMaxConnWindow = 67108864;

class Hysteria final : public Base {
 public:
  Hysteria(BaseOption base, HysteriaOption option, transport::hysteria::core::ClientConfig config);

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::InvalidNet; }
  constant::ProxyInfo GetProxyInfo() const override;
  Result<void> Close() override;

  const transport::hysteria::core::ClientConfig& ClientConfigForTest() const { return config_; }

 private:
  Task<Result<common::coro::Owned<transport::hysteria::core::Client>>> Owner();
  transport::hysteria::core::PacketDialerPtr Dialer(const context::Context& ctx);

  HysteriaOption option_;
  transport::hysteria::core::ClientConfig config_;
  common::coro::LazyOwned<transport::hysteria::core::Client> client_;
};

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

/// The packet dialer of the QUIC adapters for one call: sockets through
/// `options` (or the proxy `dialer_proxy` names), the server's address by
/// `ResolveUDPAddr` with `prefer`.
transport::hysteria::core::PacketDialerPtr NewQuicPacketDialer(const context::Context& ctx,
                                                               component::dialer::Options options,
                                                               std::string dialer_proxy, constant::DNSPrefer prefer);

}  // namespace zentra::adapter::outbound
