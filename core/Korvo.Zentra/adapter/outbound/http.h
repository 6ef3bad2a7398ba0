#pragma once
// The http adapter: reaches destinations through an upstream HTTP proxy with
// the CONNECT method, over plain TCP or TLS. Streams only.

#include <map>
#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outbound/dial.h"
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

}  // namespace zentra::adapter::outbound
