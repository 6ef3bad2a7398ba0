#pragma once
// REALITY over our TLS core: the client handshake that hides a sealed token
// in a browser hello's session ID, and the primitives its server shares with
// it (the authentication key, the sealed session ID, the certificate proof).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/net/contract/conn.h"
#include "component/tls/config.h"
#include "component/tls/fingerprint.h"

namespace zentra::component::tls {

using common::net::Task;

/// The client side of a REALITY server.
struct RealityConfig {
  std::array<std::uint8_t, 32> PublicKey{};  ///< the server's X25519 key
  std::array<std::uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};

/// The server answered with a genuine certificate: it is the real site.
inline const Error ErrRealityAuthFailed{"REALITY authentication failed"};

/// Where the session ID sits in a ClientHello message: after the handshake
/// header, the version, the random and the session ID's length byte.
inline constexpr std::size_t kRealitySessionIdOffset = 39;

/// The authentication key: HKDF-SHA256 of the X25519 secret, salted with the
/// first 20 bytes of the hello's random, info "REALITY".
std::string RealityAuthKey(std::string_view shared_secret, std::string_view hello_random);
/// The 16 session-ID bytes before sealing: 1, 8, 2, the low five bytes of
/// `unix_seconds`, the short ID.
std::string RealitySessionPlain(std::uint64_t unix_seconds, const std::array<std::uint8_t, 8>& short_id);
/// AES-256-GCM of `plain` (16 bytes) under `auth_key`, nonce = random bytes
/// 20 to 31, additional data = the hello message with its session ID zeroed.
std::string RealitySeal(std::string_view auth_key, std::string_view hello_random, std::string_view plain,
                        std::string_view hello_zeroed);
/// The opened session ID, or an error when the tag does not match.
Result<std::string> RealityOpen(std::string_view auth_key, std::string_view hello_random, std::string_view sealed,
                                std::string_view hello_zeroed);
/// The signature bytes of a REALITY server's throw-away certificate:
/// HMAC-SHA512 of its Ed25519 public key under the authentication key.
std::string RealityCertSignature(std::string_view auth_key, std::string_view ed25519_public);

/// What a ServerHello message (with its header) settled: the suite and the
/// key-share group (0 without one).
struct ServerHelloChoice {
  std::uint16_t suite = 0;
  std::uint16_t group = 0;
};
Result<ServerHelloChoice> ParseServerHelloChoice(std::string_view msg);

/// The random draws and the wait of the fallback request, replaceable by
/// tests; `Uniform` gives a number in [lo, hi].
struct RealityFallbackHooks {
  std::function<std::uint64_t(std::uint64_t lo, std::uint64_t hi)> Uniform;
  std::function<Task<void>(std::chrono::seconds)> Wait;
};
void SetRealityFallbackHooks(RealityFallbackHooks hooks);

/// Runs the client side of a REALITY handshake over `conn` with `hello`'s
/// browser hello to `settings.server_name` (its roots verify a genuine
/// certificate). The connection when the server proved the key; otherwise
/// a browser-like request goes to the site on its own task and the result
/// is `ErrRealityAuthFailed`. `conn` is consumed either way.
Task<Result<common::net::ConnPtr>> GetRealityConn(common::net::ConnPtr conn, const ClientHelloID& hello,
                                                  const Config& settings, const RealityConfig& cfg);

}  // namespace zentra::component::tls
