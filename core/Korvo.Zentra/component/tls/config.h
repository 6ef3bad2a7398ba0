#pragma once
// The engine's TLS settings: what a client or server connection of this
// package is made from.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "component/tls/x509.h"

namespace zentra::component::tls {

inline constexpr std::uint16_t kVersionTLS10 = 0x0301;
inline constexpr std::uint16_t kVersionTLS11 = 0x0302;
inline constexpr std::uint16_t kVersionTLS12 = 0x0303;
inline constexpr std::uint16_t kVersionTLS13 = 0x0304;

/// Named groups by their TLS code points.
enum class CurveID : std::uint16_t {
  kP256 = 23,
  kP384 = 24,
  kP521 = 25,
  kX25519 = 29,
  kX448 = 30,
};

enum class ClientAuthType {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

/// "request", "require-any", "verify-if-given", "require-and-verify" (exact);
/// anything else asks for no client certificate.
ClientAuthType ClientAuthTypeFromString(std::string_view text);

enum class RenegotiationSupport { kNever, kOnceAsClient, kFreelyAsClient };

using SystemTime = std::chrono::system_clock::time_point;

/// The raw certificates the peer sent, DER, leaf first.
using RawCerts = std::vector<std::string>;
/// Called after the peer's certificates arrived (and, unless verification is
/// skipped, after they verified); an error aborts the handshake.
using VerifyPeerFunc = std::function<Result<void>(const RawCerts& raw)>;

/// A server's ECH key: one configuration as published, and its private key.
struct ECHServerKey {
  std::string config;
  std::string private_key;
  bool send_as_retry = false;
};

struct Config {
  /// The clock certificates are verified at; the system clock when empty.
  std::function<SystemTime()> time;
  /// Our certificates: the server's (the first serves), or the client's.
  std::vector<Certificate> certificates;
  VerifyPeerFunc verify_peer_certificate;
  /// Trusted roots of a client; the system's default trust when null.
  CertPoolPtr root_cas;
  /// ALPN protocols in preference order.
  std::vector<std::string> next_protos;
  /// Expected host name of the server (and the SNI a client sends).
  std::string server_name;
  ClientAuthType client_auth = ClientAuthType::kNoClientCert;
  /// Roots a server verifies client certificates against.
  CertPoolPtr client_cas;
  /// Skips chain and host-name verification (`verify_peer_certificate` still runs).
  bool insecure_skip_verify = false;
  /// TLS 1.2 suites by code point, in preference order; empty for defaults.
  std::vector<std::uint16_t> cipher_suites;
  bool session_tickets_disabled = false;
  /// 0 for the defaults (TLS 1.2 up to TLS 1.3).
  std::uint16_t min_version = 0;
  std::uint16_t max_version = 0;
  std::vector<CurveID> curve_preferences;
  RenegotiationSupport renegotiation = RenegotiationSupport::kNever;
  /// Browser-shaped clients only: called with the serialised hello (its
  /// session ID 28 random bytes then 4 zero bytes) for the 32-byte session
  /// ID to send in its place. Not copied by `UConfig`.
  std::function<std::string(std::string_view hello)> session_id_generator;
  /// Client: the server's ECH configuration list (wire form); an ECH offer
  /// is made when it is set. Not copied by `UConfig`.
  std::string encrypted_client_hello_config_list;
  /// Server: the ECH keys it decrypts offers with. Not copied by `UConfig`.
  std::vector<ECHServerKey> encrypted_client_hello_keys;

  /// The time `time` gives, or the system's.
  SystemTime Now() const { return time ? time() : std::chrono::system_clock::now(); }
};

/// New settings with the members a connection uses copied from `config`:
/// clock, certificates, peer check, roots, ALPN, server name, client
/// authentication and its roots, verification switch, suites, tickets switch,
/// versions, groups, renegotiation.
Config UConfig(const Config& config);
/// A copy of the key pair (chain, key, signature schemes, OCSP staple, SCTs, leaf).
Certificate UCertificate(const Certificate& pair);

}  // namespace zentra::component::tls
