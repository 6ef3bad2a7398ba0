#pragma once
// The WireGuard handshake: Noise_IKpsk2 over X25519, ChaCha20-Poly1305 and
// BLAKE2s with the protocol's construction and identifier strings, the
// mac1/mac2 fields and the cookie reply. Pure functions over byte arrays, with
// the ephemeral keys and timestamps passed in, so that tests can pin them.

#include <array>
#include <cstdint>
#include <optional>

#include "transport/wireguard/crypto.h"

namespace zentra::transport::wireguard {

// Message types and sizes on the wire.
inline constexpr std::uint32_t kTypeInitiation = 1;
inline constexpr std::uint32_t kTypeResponse = 2;
inline constexpr std::uint32_t kTypeCookie = 3;
inline constexpr std::uint32_t kTypeTransport = 4;
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieSize = 64;
inline constexpr std::size_t kTransportHeader = 16;
inline constexpr std::size_t kTransportMin = kTransportHeader + kTagSize;

using Initiation = std::array<std::uint8_t, kInitiationSize>;
using Response = std::array<std::uint8_t, kResponseSize>;
using CookieReply = std::array<std::uint8_t, kCookieSize>;
using Tai64n = std::array<std::uint8_t, 12>;

/// A timestamp in TAI64N form from nanoseconds since the Unix epoch.
Tai64n Tai64nOf(std::uint64_t unix_nanos);

std::uint32_t Le32(const std::uint8_t* p);
void PutLe32(std::uint8_t* p, std::uint32_t v);

/// The device's own keys and what is derived from them once.
struct Identity {
  Key priv{};
  Key pub{};
  Hash mac1_key{};    // HASH("mac1----" || pub): checks mac1 of messages to us
  Hash cookie_key{};  // HASH("cookie--" || pub): seals our cookie replies
  static Identity From(const Key& priv);
};

/// What the device knows of a peer for handshakes.
struct PeerKeys {
  Key pub{};
  Key psk{};
  Hash mac1_key{};    // HASH("mac1----" || peer pub)
  Hash cookie_key{};  // HASH("cookie--" || peer pub): opens its cookie replies
  Key ss{};           // DH(our static, peer static), computed once
  bool ss_ok = false;
  static PeerKeys From(const Identity& me, const Key& pub, const Key& psk);
};

/// Session keys from a finished handshake.
struct SessionKeys {
  Key send{};
  Key recv{};
};

/// The initiator's state between sending an initiation and its response.
struct InitiatorState {
  Hash hash{};
  Hash chain{};
  Key eph_priv{};
  std::uint32_t local_index = 0;
  void Wipe();
};

/// Builds an initiation (mac fields left zero); false when a DH fails.
bool CreateInitiation(const Identity& me, const PeerKeys& peer, std::uint32_t local_index, const Key& eph_priv,
                      const Tai64n& ts, Initiation& msg, InitiatorState& st);

/// Consumes a response to `st` (macs already checked); gives the keys of the
/// session; false when it does not authenticate.
std::optional<SessionKeys> ConsumeResponse(const Identity& me, const PeerKeys& peer, InitiatorState& st,
                                           const Response& msg);

/// What a responder learns from a valid initiation.
struct ConsumedInitiation {
  Key peer_pub{};
  Tai64n timestamp{};
  std::uint32_t peer_index = 0;
  Key peer_eph{};
  Hash hash{};
  Hash chain{};
};

/// Decrypts the static key and timestamp of an initiation (macs already
/// checked). The caller finds the peer by `peer_pub`, then checks the
/// timestamp and calls `CreateResponse`.
std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& me, const Initiation& msg);

/// Builds the response (mac fields zero) and gives the session keys.
std::optional<SessionKeys> CreateResponse(const PeerKeys& peer, ConsumedInitiation& ci, std::uint32_t local_index,
                                          const Key& eph_priv, Response& msg);

/// mac1 over the message before its mac fields, keyed by the receiver's
/// mac1 key; mac2 with a cookie, else zeros.
void SetMacs(std::span<std::uint8_t> msg, const Hash& mac1_key, const std::optional<Mac>& cookie);
/// Whether mac1 of `msg` is right for `mac1_key`.
bool CheckMac1(Bytes msg, const Hash& mac1_key);
/// Whether mac2 of `msg` is right for `cookie`.
bool CheckMac2(Bytes msg, const Mac& cookie);
/// The mac1 field of a message.
Mac Mac1Of(Bytes msg);

/// A cookie reply to the message whose mac1 is `mac1`, for `receiver`, with
/// `cookie` sealed under our cookie key.
CookieReply CreateCookieReply(const Identity& me, std::uint32_t receiver, const Mac& cookie, const Mac& mac1,
                              std::span<const std::uint8_t, 24> nonce);
/// Opens a cookie reply to the message whose mac1 was `mac1`.
std::optional<Mac> ConsumeCookieReply(const PeerKeys& peer, const CookieReply& msg, const Mac& mac1);

}  // namespace zentra::transport::wireguard
