#pragma once
// Encrypted Client Hello (draft-ietf-tls-esni, version 0xfe0d) for our TLS
// core: configuration lists, the client's inner and outer hellos, the
// server's decryption, and the acceptance signal in the ServerHello.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "common/errors/error.h"
#include "component/tls/config.h"
#include "component/tls/hello.h"

namespace zentra::component::tls::core {

inline constexpr std::uint16_t kEchVersion = 0xfe0d;
inline constexpr std::uint16_t kExtEchOuterExtensions = 0xfd00;

/// One ECH configuration of a list.
struct EchConfig {
  std::string raw;  // the whole ECHConfig (version, length, contents)
  std::uint8_t config_id = 0;
  std::uint16_t kem_id = 0;
  std::string public_key;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> suites;  // (KDF, AEAD)
  std::uint8_t maximum_name_length = 0;
  std::string public_name;
};

/// The configurations of an ECHConfigList; versions we do not speak are
/// left out. Fails on a malformed list.
Result<std::vector<EchConfig>> ParseEchConfigList(std::string_view list);
/// A list holding one configuration (our server's, or a test's).
std::string MarshalEchConfigList(const std::vector<std::string>& configs);
/// A configuration for an X25519 public key (HKDF-SHA256 with AES-128-GCM
/// and ChaCha20-Poly1305).
std::string MakeEchConfig(std::uint8_t config_id, std::string_view public_key, std::string_view public_name,
                          std::uint8_t maximum_name_length = 0);

/// The hello pair of an ECH offer: `outer` goes on the wire; `inner` is the
/// hello the server continues with when it accepts.
struct EchOffer {
  ClientHello inner;
  ClientHello outer;
};
/// Seals `inner` (built for the real server name) into an outer hello for
/// the first usable configuration of `list`.
Result<EchOffer> OfferEch(ClientHello inner, std::string_view list, std::string_view server_name);

/// The 8 bytes that end the ServerHello random of a server that accepted:
/// from the inner random and the transcript hash of the inner hello and the
/// ServerHello with those bytes zero.
std::string EchAcceptConfirmation(const EVP_MD* md, std::string_view inner_random, std::string_view transcript_hash);

using EchServerKey = ECHServerKey;
/// The inner hello of `outer` when it carries an ECH offer that one of
/// `keys` opens; none when there is no offer or none opens it.
Result<std::optional<std::string>> OpenEch(const ClientHello& outer, const std::vector<EchServerKey>& keys);

}  // namespace zentra::component::tls::core
