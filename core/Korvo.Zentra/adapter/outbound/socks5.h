#pragma once
// The socks5 adapter: reaches destinations through an upstream SOCKS5 proxy
// (RFC 1928, with RFC 1929 user name and password), optionally over TLS.
// Streams use CONNECT; UDP uses UDP ASSOCIATE, whose control connection lives
// as long as the association.

#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/base.h"
#include "component/tls/config.h"
#include "transport/socks5/socks5.h"

namespace zentra::adapter::outbound {

/// "socks5" proxy entries.
struct Socks5Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  static const common::structure::FieldTable<Socks5Option>& Fields();
};

class Socks5 final : public Base {
 public:
  Socks5(BaseOption base, Socks5Option option, std::shared_ptr<component::tls::Config> tls_config);

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                        const constant::Metadata& m) override;
  /// TLS (when configured), then CONNECT to the destination of `m`.
  Task<Result<common::net::ConnPtr>> StreamConnContext(const context::Context& ctx, common::net::ConnPtr stream,
                                                       const constant::Metadata& m) override;
  /// A UDP association; it ends when its control connection ends.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::TCP; }
  constant::ProxyInfo GetProxyInfo() const override;

 private:
  std::optional<transport::socks5::User> Credentials() const;

  Socks5Option option_;
  std::string user_;
  std::string pass_;
  bool tls_;
  bool skip_cert_verify_;
  std::shared_ptr<component::tls::Config> tls_config_;  // null without "tls"
};

/// Fails only when the TLS settings cannot be completed.
Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

/// The SOCKS5 handshake over `c` with its exchange tied to `ctx`: gives the
/// bound address of the reply.
Task<Result<transport::socks5::Addr>> ClientHandshakeContext(const context::Context& ctx, common::net::Conn& c,
                                                             const transport::socks5::Addr& target,
                                                             transport::socks5::Command command,
                                                             const std::optional<transport::socks5::User>& user);

}  // namespace zentra::adapter::outbound
