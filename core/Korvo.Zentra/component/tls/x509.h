#pragma once
// Certificates, keys, pools and key pairs as the engine's TLS layer holds them,
// on OpenSSL objects, with the PEM and DER readers the layer needs.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/errors/error.h"

namespace zentra::component::tls {

using X509Ptr = std::shared_ptr<X509>;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

/// Takes ownership of `cert` (null stays null).
X509Ptr AdoptX509(X509* cert);
/// Takes ownership of `key` (null stays null).
KeyPtr AdoptKey(EVP_PKEY* key);

/// Every "CERTIFICATE" block of `pem` that parses; other blocks are skipped.
std::vector<X509Ptr> ParseCertificatesPEM(std::string_view pem);
/// One DER certificate; the whole input must be that certificate.
Result<X509Ptr> ParseCertificateDER(std::string_view der);
/// The DER encoding of `cert`.
std::string CertificateDER(const X509* cert);
/// The OpenSSL error queue as one text (and cleared); `fallback` when empty.
std::string TakeSslErrors(std::string_view fallback);

/// A pool of trusted certificates. Handshakes on other threads read it while
/// certificates are added: every operation is safe to call concurrently.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  /// A new pool holding the operating system's trusted roots.
  static Result<std::shared_ptr<CertPool>> System();

  /// Appends every PEM certificate of `pem`; true when at least one was.
  bool AppendCertsFromPEM(std::string_view pem);
  void AddCert(X509Ptr cert);
  std::size_t Len() const;
  /// A snapshot of the certificates, in the order they were added.
  std::vector<X509Ptr> Certs() const;
  /// Whether a certificate with the same DER encoding is in the pool.
  bool Contains(const X509* cert) const;
  /// The verification store (shared; adding to the pool adds to it too).
  X509_STORE* Store() const { return store_; }

 private:
  mutable std::mutex mu_;
  std::vector<X509Ptr> certs_;
  X509_STORE* store_;
};
using CertPoolPtr = std::shared_ptr<CertPool>;

/// A certificate chain (leaf first) with its private key.
struct Certificate {
  std::vector<X509Ptr> certificate;
  KeyPtr private_key;
  /// Signature schemes (TLS code points) the key may sign with; empty for all.
  std::vector<std::uint16_t> supported_signature_algorithms;
  std::string ocsp_staple;
  std::vector<std::string> signed_certificate_timestamps;
  /// The parsed leaf; null when not known.
  X509Ptr leaf;
};

/// Verifies a peer's chain `raw` (DER, leaf first) against `roots` (the
/// system's when null) at time `now`; `host` (a name or an IP address) is
/// checked when not empty. Fails with "tls: failed to verify certificate:
/// x509: <reason>".
Result<void> VerifyChain(const std::vector<std::string>& raw, const CertPool* roots, std::string_view host,
                         std::time_t now);

/// A key pair from a PEM certificate chain and a PEM private key that must
/// belong to the chain's first certificate.
Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace zentra::component::tls
