#pragma once
// The ss adapter: a Shadowsocks client over TCP, optionally behind the
// simple-obfs, v2ray or gost plug-in, or over kcptun streams, with native
// Shadowsocks UDP to the server's UDP port or UDP over TCP (versions 1 and 2).
// The other plug-ins are refused with errors naming them.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/base.h"
#include "common/value/value.h"
#include "component/ech/ech.h"
#include "transport/gost-plugin/gost_plugin.h"
#include "transport/restls/restls.h"
#include "transport/shadowsocks/core/method.h"
#include "transport/sing-shadowtls/option.h"
#include "transport/v2ray-plugin/v2ray_plugin.h"

namespace zentra::transport::kcptun {
class Client;
}

namespace zentra::adapter::outbound {

/// "ss" proxy entries.
struct ShadowSocksOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  common::value::Value PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
  static const common::structure::FieldTable<ShadowSocksOption>& Fields();
};

/// "plugin-opts" of the "obfs" plug-in.
struct SimpleObfsOption {
  std::string Mode;
  std::string Host = "www.example.com";
  static const common::structure::FieldTable<SimpleObfsOption>& Fields();
};

/// "ech-opts" of the WebSocket plug-ins.
struct ECHOptions {
  bool Enable = false;
  std::string Config;
  static const common::structure::FieldTable<ECHOptions>& Fields();
  /// The ECH client settings: none when not enabled; a fixed list from
  /// `Config` (standard base64); else the server's HTTPS record at handshake.
  Result<component::ech::ConfigPtr> Parse() const;
};

/// "plugin-opts" of the "v2ray-plugin" and "gost-plugin" plug-ins (the gost
/// one ignores the two HTTP-upgrade keys).
struct WebsocketObfsOption {
  std::string Mode;
  std::string Host = "www.example.com";
  std::string Path;
  bool TLS = false;
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static const common::structure::FieldTable<WebsocketObfsOption>& Fields();
};

/// "plugin-opts" of the "shadow-tls" plug-in.
struct ShadowTLSPluginOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN = {"h2", "http/1.1"};  // kept only when the key is absent
  static const common::structure::FieldTable<ShadowTLSPluginOption>& Fields();
};

/// "plugin-opts" of the "restls" plug-in.
struct RestlsPluginOption {
  std::string Password;
  std::string Host;
  std::string VersionHint;
  std::string RestlsScript;
  static const common::structure::FieldTable<RestlsPluginOption>& Fields();
};

/// The plug-in settings an adapter was built with.
struct PluginSettings {
  std::string mode;  // "", "http", "tls", "websocket", "kcptun", "shadow-tls" or "restls"
  std::optional<SimpleObfsOption> obfs;
  std::optional<transport::v2ray_plugin::Option> v2ray;
  std::optional<transport::gost_plugin::Option> gost;
  std::shared_ptr<transport::kcptun::Client> kcptun;
  std::optional<transport::sing_shadowtls::ShadowTLSOption> shadowtls;
  std::optional<transport::restls::Config> restls;
};

/// The kcptun client of plugin-opts (decode failures read "ss <addr>
/// initialize kcptun-plugin error: ...").
Result<std::shared_ptr<transport::kcptun::Client>> NewKcptunPlugin(const std::string& addr,
                                                                  const common::value::Value& opts);

class ShadowSocks final : public Base {
 public:
  ShadowSocks(BaseOption base, ShadowSocksOption option, transport::shadowsocks::core::MethodPtr method,
              PluginSettings plugin);

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                        const constant::Metadata& m) override;
  /// The plug-in's wrapping, then the Shadowsocks stream to the destination
  /// of `m`: its request goes out at once, or with the first payload when the
  /// stream waits for its first write (TCP Fast Open).
  Task<Result<common::net::ConnPtr>> StreamConnContext(const context::Context& ctx, common::net::ConnPtr stream,
                                                       const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                               const constant::Metadata& m) override;
  /// UDP inside `stream` (UDP over TCP, the configured version); "no
  /// support" without udp-over-tcp.
  Task<Result<constant::PacketConnPtr>> ListenPacketOnStreamConn(const context::Context& ctx,
                                                                 common::net::ConnPtr stream,
                                                                 const constant::Metadata& m);
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::ALLNet; }
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  constant::ProxyInfo GetProxyInfo() const override;
  /// Stops the kcptun client, if any.
  Result<void> Close() override;

 private:
  /// A kcptun stream to the server, dialling a session through `dialer` when
  /// the client needs one.
  Task<Result<common::net::ConnPtr>> DialKcptun(const context::Context& ctx, constant::Dialer& dialer,
                                                const constant::Metadata& m);
  ShadowSocksOption option_;
  transport::shadowsocks::core::MethodPtr method_;
  PluginSettings plugin_;
};

/// Builds the adapter; fails with the texts of the cipher, plug-in and
/// UDP-over-TCP checks.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace zentra::adapter::outbound
