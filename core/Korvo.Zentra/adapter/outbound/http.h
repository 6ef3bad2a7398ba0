#pragma once
// The http adapter: reaches destinations through an upstream HTTP proxy with
// the CONNECT method, over plain TCP or TLS. Streams only.

#include <map>
#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "component/dialer/dialer.h"
#include "component/tls/config.h"

namespace zentra::adapter::outbound {

/// "http" proxy entries.
struct HttpOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  static const common::structure::FieldTable<HttpOption>& Fields();
};

/// The fixed agent text of every CONNECT request.
inline constexpr std::string_view kHttpUserAgent = "Boost.Beast/345";

class Http final : public Base {
 public:
  Http(BaseOption base, HttpOption option, std::shared_ptr<component::tls::Config> tls_config);

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                        const constant::Metadata& m) override;
  /// TLS (when configured), then the CONNECT exchange for the destination of `m`.
  Task<Result<common::net::ConnPtr>> StreamConnContext(const context::Context& ctx, common::net::ConnPtr stream,
                                                       const constant::Metadata& m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::TCP; }
  constant::ProxyInfo GetProxyInfo() const override;

  /// The request text of the CONNECT exchange for `m` (header order unfixed).
  std::string ConnectRequest(const constant::Metadata& m) const;

 private:
  std::string user_;
  std::string pass_;
  std::shared_ptr<component::tls::Config> tls_config_;  // null without "tls"
  HttpOption option_;
};

/// Fails only when the TLS settings cannot be completed.
Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

// ---- Steps every kind that dials its server over TCP shares.

/// The dialer options of the common settings, in the order interface, routing
/// mark, stack preference, TFO, MPTCP.
component::dialer::Options DialOptionsOf(const std::string& iface, std::int32_t rmark, constant::DNSPrefer prefer,
                                         bool tfo, bool mptcp);

/// The `Base` settings of a kind that takes the common keys as they stand.
BaseOption BaseOptionFrom(std::string name, constant::AdapterType type, bool udp, const std::string& server, int port,
                          const BasicOption& basic);

/// Dials `adapter`'s server through `dialer` (or the proxy `dialer_proxy`),
/// runs the adapter's `StreamConnContext` on it and wraps the result.
Task<Result<constant::ConnPtr>> DialUpgraded(const context::Context& ctx, constant::Dialer& dialer, Base& adapter,
                                             std::string dialer_proxy, const constant::Metadata& m);

/// TLS client settings from the shared option keys, completed with the pin and
/// the client certificate.
Result<std::shared_ptr<component::tls::Config>> NewClientTLSConfig(const std::string& server_name, bool skip_verify,
                                                                   const std::string& fingerprint,
                                                                   const std::string& certificate,
                                                                   const std::string& private_key);

/// `dialer` itself (not owned), or the proxy named `dialer_proxy` around it.
Result<std::shared_ptr<constant::Dialer>> ServerDialer(constant::Dialer& dialer, const std::string& dialer_proxy);

/// Dials "tcp" to `addr` through `dialer`, or through the proxy named
/// `dialer_proxy` around it; a failed dial gives "%s connect error: %w".
Task<Result<common::net::ConnPtr>> DialServer(const context::Context& ctx, constant::Dialer& dialer,
                                              std::string dialer_proxy, std::string addr);

/// A TLS client over `c`, its handshake tied to `ctx`; a failed handshake
/// closes `c` and gives "%s connect error: %w" with `addr`.
Task<Result<common::net::ConnPtr>> TLSClientHandshake(const context::Context& ctx, common::net::ConnPtr c,
                                                      const component::tls::Config& config, std::string addr);

}  // namespace zentra::adapter::outbound
