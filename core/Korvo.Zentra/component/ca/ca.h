#pragma once
// The engine's trust store and client TLS settings: one global pool of trusted
// roots (system roots, the compiled-in bundle, the configuration's custom
// certificates), certificate pins, and key pairs for TLS listeners.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "component/tls/config.h"
#include "constant/path.h"

namespace zentra::component::ca {

/// What callers pass to `GetTLSConfig`.
struct Option {
  /// The settings to complete in place; new client settings when null.
  std::shared_ptr<tls::Config> TLSConfig{};
  /// A SHA-256 certificate pin in hexadecimal (colons allowed), empty for none.
  std::string Fingerprint;
  /// Trust only the compiled-in bundle instead of the global pool.
  bool ZeroTrust = false;
  /// Client certificate and key: PEM text or a file path, empty for none.
  std::string Certificate{};
  std::string PrivateKey{};
};

/// Adds PEM certificates, or one DER certificate, to the global pool.
Result<void> AddCertificate(std::string_view certificate);
/// Builds the global pool anew; custom certificates added before are gone.
void ResetCertificate();
/// The live global pool (not a copy).
tls::CertPoolPtr GetCertPool();

/// Completes client settings with the corrected clock, the trusted roots, the
/// pin check and the client certificate.
Result<std::shared_ptr<tls::Config>> GetTLSConfig(Option option);

/// A peer-certificate check that accepts only a chain containing the pinned
/// certificate: at the leaf, at once; further up, when the leaf verifies up to
/// it at `clock`'s time (the system's when empty).
Result<tls::VerifyPeerFunc> NewFingerprintVerifier(std::string_view fingerprint,
                                                   std::function<tls::SystemTime()> clock);
/// 64 lower-case hexadecimal digits of the SHA-256 of `der`.
std::string CalculateFingerprint(std::string_view der);

/// A key pair from PEM texts, else from the files they name (when `path` is
/// given and allows them); a fresh self-signed RSA pair when both are empty.
Result<tls::Certificate> LoadTLSKeyPair(std::string_view certificate, std::string_view private_key,
                                        const constant::Path* path);
/// A pool of the PEM certificates in `certificate`, else in the file it names.
Result<tls::CertPoolPtr> LoadCertificates(std::string_view certificate, const constant::Path* path);

struct RandomKeyPair {
  std::string certificate_pem;
  std::string private_key_pem;
  std::string fingerprint;
};
/// A self-signed pair valid for a year either side of now: "rsa" (2048 bits),
/// "ed25519", "p256", "p384"; anything else gives RSA.
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type);

namespace detail {
/// The start-up switches DISABLE_EMBED_CA and DISABLE_SYSTEM_CA.
struct Switches {
  bool disable_embed_ca = false;
  bool disable_system_ca = false;
};
/// The rule for both switches: "1", "t", "T", "TRUE", "true", "True" are true,
/// everything else false.
bool ParseBool(const char* value);
/// The switches read when the process started; tests may change them.
Switches& StartupSwitches();
}  // namespace detail

}  // namespace zentra::component::ca
