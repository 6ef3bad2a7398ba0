#pragma once
// The anytls adapter: a client of the AnyTLS protocol, whose proxied streams
// share a pool of long-lived TLS sessions to one server.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/shadowsocks.h"
#include "transport/anytls/client.h"

namespace zentra::adapter::outbound {

/// "anytls" proxy entries.
struct AnyTLSOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  int IdleSessionCheckInterval = 0;  ///< seconds
  int IdleSessionTimeout = 0;        ///< seconds
  int MinIdleSession = 0;
  static const common::structure::FieldTable<AnyTLSOption>& Fields();
};

class AnyTLS final : public Base {
 public:
  AnyTLS(BaseOption base, AnyTLSOption option, component::ech::ConfigPtr ech = nullptr);
  ~AnyTLS() override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo GetProxyInfo() const override;
  /// Closes the session pool.
  Result<void> Close() override;

  transport::anytls::Client& Client() { return *client_; }
  /// The TLS settings the client handshakes with.
  const transport::stream_tls::TLSConfig& TLSSettings() const { return tls_; }

 private:
  AnyTLSOption option_;
  transport::stream_tls::TLSConfig tls_;
  std::unique_ptr<transport::anytls::Client> client_;
};

/// Fails only on an "ech-opts" configuration that does not decode.
Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

}  // namespace zentra::adapter::outbound
