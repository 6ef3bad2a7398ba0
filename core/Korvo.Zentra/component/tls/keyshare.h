#pragma once
// Key exchange for the named groups our TLS core offers: X25519, P-256,
// P-384, and the hybrids X25519MLKEM768 (ML-KEM key first) and the
// pre-standard X25519Kyber768Draft00 (X25519 first).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "common/errors/error.h"

namespace zentra::component::tls::core {

inline constexpr std::uint16_t kGroupP256 = 0x0017;
inline constexpr std::uint16_t kGroupP384 = 0x0018;
inline constexpr std::uint16_t kGroupP521 = 0x0019;
inline constexpr std::uint16_t kGroupX25519 = 0x001d;
inline constexpr std::uint16_t kGroupX25519MLKEM768 = 0x11ec;
inline constexpr std::uint16_t kGroupX25519Kyber768Draft00 = 0x6399;

/// Whether we can run key exchange in `group`.
bool GroupSupported(std::uint16_t group);

/// Our half of one group's exchange: the public share we send and the
/// private keys that finish it.
struct KeyShare {
  std::uint16_t group = 0;
  std::string public_share;
  /// The classical private key (X25519 or ECDH).
  std::shared_ptr<EVP_PKEY> ecdh;
  /// The ML-KEM / Kyber decapsulation key of a hybrid, empty otherwise.
  std::string kem_decapsulation_key;
};

/// A fresh client share for `group`.
Result<KeyShare> GenerateKeyShare(std::uint16_t group);
/// The client's shared secret from the server's share.
Result<std::string> FinishKeyShare(const KeyShare& mine, std::string_view peer_share);

/// The server's side: its share and the shared secret for a client's share.
struct ServerKeyShare {
  std::string public_share;
  std::string secret;
};
Result<ServerKeyShare> RespondKeyShare(std::uint16_t group, std::string_view client_share);

/// Plain ECDH between `mine` and a peer's encoded public key (TLS 1.2's
/// ServerKeyExchange uses it too).
Result<std::string> Ecdh(EVP_PKEY* mine, std::uint16_t group, std::string_view peer);

}  // namespace zentra::component::tls::core
