#pragma once
// Browser-shaped client hellos: the fingerprint names users may choose, their
// hello identities, and clients that send those browsers' hellos.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "component/tls/conn.h"

namespace zentra::component::tls {

/// Randomisation weights of the "randomized" hello.
struct Weights {
  double tls_version_max_tls13 = 0.4;
  double cipher_suites_shuffle = 0.5;
  double first_key_share_p256 = 0.25;
  double alpn_h2 = 0.7;
  friend bool operator==(const Weights&, const Weights&) = default;
};

/// What a hello is built from: a browser's name and version, and for the
/// randomised hello its seed and weights.
struct ClientHelloID {
  std::string client;
  std::string version;
  std::optional<std::array<std::uint8_t, 32>> seed;
  std::optional<Weights> weights;
  friend bool operator==(const ClientHelloID&, const ClientHelloID&) = default;
};

/// The identity for a fingerprint name (empty: the global default) and
/// whether one was found; "none" and unknown names find none.
std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name);
/// Replaces the global default fingerprint name.
void SetGlobalFingerprint(std::string name);

/// The REALITY client's two identities.
extern const ClientHelloID kHelloChrome133;
extern const ClientHelloID kHelloChrome120;

/// A client connection of our own TLS core whose hello is the browser's of `id`.
std::unique_ptr<Conn> UClient(common::net::ConnPtr inner, const Config& config, const ClientHelloID& id);

/// A client connection of our own TLS core with its plain library hello
/// (offering `config.next_protos`); unlike the OpenSSL client it carries
/// Encrypted Client Hello.
std::unique_ptr<Conn> StandardUClient(common::net::ConnPtr inner, const Config& config);

/// Makes the hello of a not yet started client offer ALPN "http/1.1" only.
Result<void> BuildWebsocketHandshakeState(Conn& conn);

}  // namespace zentra::component::tls
