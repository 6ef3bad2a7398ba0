#pragma once
// The ss adapter's ShadowTLS client wrapper: the options it passes and the
// TLS handshake it hands the ShadowTLS client.

#include <string>
#include <vector>

#include "transport/sing-shadowtls/shadowtls.h"

namespace zentra::transport::sing_shadowtls {

struct ShadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;  ///< certificate pin
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN;
};

/// Runs the ShadowTLS client handshake over `conn`; the stream to the data
/// service. Errors of the settings, the client and the handshake come back
/// unchanged.
Task<Result<net::ConnPtr>> NewShadowTLS(const context::Context& ctx, net::ConnPtr conn, const ShadowTLSOption& option);

}  // namespace zentra::transport::sing_shadowtls
