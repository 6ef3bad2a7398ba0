/*
 * Runs both ends of the handshake over fixed-size byte arrays. Each end starts from the same
 * chaining key and transcript hash and mixes in the same public keys, DH results and ciphertexts
 * in the same order, so any difference makes a later AeadOpen fail. An initiator calls
 * CreateInitiation, SetMacs and later ConsumeResponse with the same InitiatorState; a responder
 * calls ConsumeInitiation, CreateResponse with the same ConsumedInitiation, then SetMacs. The mac
 * and cookie functions work on message bytes alone and leave the handshake state untouched.
 */
#include "transport/wireguard/noise.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string_view>

namespace zentra::transport::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes Sv(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The chaining key and hash before any message: C0 = HASH(construction),
// H0 = HASH(C0 || identifier).
struct NoiseStart {
  Hash chain = Blake2s({Sv(kConstruction)});
  // Members are initialised in declaration order, so `chain` must stay declared above `hash`.
  Hash hash = Blake2s({chain, Sv(kIdentifier)});
};
const NoiseStart& Start() {
  // Computed once, on the first call; C++ makes that initialisation safe across threads.
  static const NoiseStart s;
  return s;
}

void Kdf1(Hash& chain, Bytes input) {
  Hash out[1];
  Kdf(chain, input, out);
  chain = out[0];
}
// The first output becomes the next chaining key and the second the message key. `k` is
// overwritten, so callers reuse one variable for successive keys.
void Kdf2(Hash& chain, Bytes input, Key& k) {
  Hash out[2];
  Kdf(chain, input, out);
  chain = out[0];
  std::memcpy(k.data(), out[1].data(), 32);
  Wipe(out[1]);
}
void MixHash(Hash& h, Bytes data) { h = Blake2s({h, data}); }

constexpr std::size_t kMacOffsetInit = 116;
constexpr std::size_t kMacOffsetResp = 60;

}  // namespace

std::uint32_t Le32(const std::uint8_t* p) {
  // Each byte is widened before its shift, as a promoted int would overflow for a top byte of 0x80
  // or more. Bytes 44 33 22 11 give 0x11223344.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Tai64n Tai64nOf(std::uint64_t unix_nanos) {
  Tai64n t{};
  // Seconds carry a bias of 2^62 and both parts are written big-endian, so later times also
  // compare greater byte by byte. 1700000000123456789 gives 40000000 6553f100 075bcd15.
  const std::uint64_t secs = (unix_nanos / 1000000000ULL) + (1ULL << 62);
  const std::uint32_t ns = static_cast<std::uint32_t>(unix_nanos % 1000000000ULL);
  for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<std::uint8_t>(ns >> (24 - 8 * i));
  return t;
}

Identity Identity::From(const Key& priv) {
  Identity id;
  id.priv = priv;
  id.pub = PublicKey(priv);
  id.mac1_key = Blake2s({Sv(kLabelMac1), id.pub});
  id.cookie_key = Blake2s({Sv(kLabelCookie), id.pub});
  return id;
}

PeerKeys PeerKeys::From(const Identity& me, const Key& pub, const Key& psk) {
  PeerKeys p;
  p.pub = pub;
  p.psk = psk;
  p.mac1_key = Blake2s({Sv(kLabelMac1), pub});
  p.cookie_key = Blake2s({Sv(kLabelCookie), pub});
  // This DH is the same in every handshake with the peer, so its result is kept. A failure is only
  // recorded here; CreateInitiation refuses to run on it.
  p.ss_ok = X25519(me.priv, pub, p.ss);
  return p;
}

void InitiatorState::Wipe() {
  // The namespace is spelled out because the member `Wipe` hides the free function of that name.
  wireguard::Wipe(hash);
  wireguard::Wipe(chain);
  wireguard::Wipe(eph_priv);
}

// Layout: type 0-3, our index 4-7, ephemeral 8-39, sealed static key 40-87 (32 bytes and a 16-byte
// tag), sealed timestamp 88-115 (12 and 16), macs 116-147. SetMacs has to run after this.
bool CreateInitiation(const Identity& me, const PeerKeys& peer, std::uint32_t local_index, const Key& eph_priv,
                      const Tai64n& ts, Initiation& msg, InitiatorState& st) {
  if (!peer.ss_ok) return false;
  msg.fill(0);
  st.chain = Start().chain;
  st.hash = Start().hash;
  // The receiver's static key enters the hash without being sent, which ties the message to that
  // receiver.
  MixHash(st.hash, peer.pub);
  st.eph_priv = eph_priv;
  st.local_index = local_index;
  PutLe32(msg.data(), kTypeInitiation);
  PutLe32(msg.data() + 4, local_index);
  const Key eph_pub = PublicKey(eph_priv);
  std::memcpy(msg.data() + 8, eph_pub.data(), 32);
  Kdf1(st.chain, eph_pub);
  MixHash(st.hash, eph_pub);
  Key dh{}, k{};
  if (!X25519(eph_priv, peer.pub, dh)) return false;
  Kdf2(st.chain, dh, k);
  // Nonce 0 is used once per key, since each Kdf2 yields a new one. The hash so far is the
  // associated data, so the ciphertext is mixed in only after sealing.
  AeadSeal(k, 0, me.pub, st.hash, MutBytes(msg.data() + 40, 48));
  MixHash(st.hash, Bytes(msg.data() + 40, 48));
  Kdf2(st.chain, peer.ss, k);
  AeadSeal(k, 0, ts, st.hash, MutBytes(msg.data() + 88, 28));
  MixHash(st.hash, Bytes(msg.data() + 88, 28));
  Wipe(dh);
  Wipe(k);
  return true;
}

std::optional<SessionKeys> ConsumeResponse(const Identity& me, const PeerKeys& peer, InitiatorState& st,
                                           const Response& msg) {
  // Works on copies, so a response that fails leaves `st` intact and a genuine one can still be
  // consumed. Success wipes `st`.
  Hash chain = st.chain;
  Hash hash = st.hash;
  Key eph_r{};
  std::memcpy(eph_r.data(), msg.data() + 12, 32);
  Kdf1(chain, eph_r);
  MixHash(hash, eph_r);
  Key dh{};
  if (!X25519(st.eph_priv, eph_r, dh)) return std::nullopt;
  Kdf1(chain, dh);
  // Ephemeral-ephemeral comes first, then our static with their ephemeral. CreateResponse mixes
  // its two DH results in this same order.
  if (!X25519(me.priv, eph_r, dh)) return std::nullopt;
  Kdf1(chain, dh);
  Hash out[3];
  // The pre-shared key gives three outputs: the next chaining key, a value for the hash and the
  // key for the empty payload.
  Kdf(chain, peer.psk, out);
  chain = out[0];
  MixHash(hash, out[1]);
  Key k{};
  std::memcpy(k.data(), out[2].data(), 32);
  std::uint8_t empty[1];
  // The payload is empty, so these 16 bytes are just the tag; opening it proves that both ends
  // reached the same key and hash.
  const bool ok = AeadOpen(k, 0, Bytes(msg.data() + 44, 16), hash, MutBytes(empty, 0));
  Wipe(dh);
  Wipe(k);
  Wipe(out[2]);
  if (!ok) return std::nullopt;
  Hash keys[2];
  Kdf(chain, {}, keys);
  SessionKeys s;
  // The initiator sends with the first key and receives with the second; CreateResponse assigns
  // them the other way round.
  std::memcpy(s.send.data(), keys[0].data(), 32);
  std::memcpy(s.recv.data(), keys[1].data(), 32);
  Wipe(keys[0]);
  Wipe(keys[1]);
  Wipe(chain);
  st.Wipe();
  return s;
}

std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& me, const Initiation& msg) {
  ConsumedInitiation ci;
  ci.chain = Start().chain;
  ci.hash = Start().hash;
  MixHash(ci.hash, me.pub);
  ci.peer_index = Le32(msg.data() + 4);
  std::memcpy(ci.peer_eph.data(), msg.data() + 8, 32);
  Kdf1(ci.chain, ci.peer_eph);
  MixHash(ci.hash, ci.peer_eph);
  Key dh{}, k{};
  if (!X25519(me.priv, ci.peer_eph, dh)) return std::nullopt;
  Kdf2(ci.chain, dh, k);
  if (!AeadOpen(k, 0, Bytes(msg.data() + 40, 48), ci.hash, ci.peer_pub)) return std::nullopt;
  MixHash(ci.hash, Bytes(msg.data() + 40, 48));
  // The peer is known only once its static key is decrypted, so this DH can't come from a
  // PeerKeys. The timestamp opens only if the sender used the same shared secret.
  if (!X25519(me.priv, ci.peer_pub, dh)) return std::nullopt;
  Kdf2(ci.chain, dh, k);
  const bool ok = AeadOpen(k, 0, Bytes(msg.data() + 88, 28), ci.hash, ci.timestamp);
  Wipe(dh);
  Wipe(k);
  if (!ok) return std::nullopt;
  // The response continues from this hash, so the timestamp's ciphertext has to be in it.
  MixHash(ci.hash, Bytes(msg.data() + 88, 28));
  return ci;
}

// Advances `ci` in place and wipes its chain at the end, so one ConsumedInitiation serves one
// call. Of `peer` only the pre-shared key is read; the DH inputs come from `ci`.
std::optional<SessionKeys> CreateResponse(const PeerKeys& peer, ConsumedInitiation& ci, std::uint32_t local_index,
                                          const Key& eph_priv, Response& msg) {
  msg.fill(0);
  PutLe32(msg.data(), kTypeResponse);
  PutLe32(msg.data() + 4, local_index);
  PutLe32(msg.data() + 8, ci.peer_index);
  const Key eph_pub = PublicKey(eph_priv);
  std::memcpy(msg.data() + 12, eph_pub.data(), 32);
  Kdf1(ci.chain, eph_pub);
  MixHash(ci.hash, eph_pub);
  Key dh{};
  if (!X25519(eph_priv, ci.peer_eph, dh)) return std::nullopt;
  Kdf1(ci.chain, dh);
  if (!X25519(eph_priv, ci.peer_pub, dh)) return std::nullopt;
  Kdf1(ci.chain, dh);
  Hash out[3];
  Kdf(ci.chain, peer.psk, out);
  ci.chain = out[0];
  MixHash(ci.hash, out[1]);
  Key k{};
  std::memcpy(k.data(), out[2].data(), 32);
  // Seals nothing, which leaves a 16-byte tag at 44-59, right before the macs at 60.
  AeadSeal(k, 0, {}, ci.hash, MutBytes(msg.data() + 44, 16));
  MixHash(ci.hash, Bytes(msg.data() + 44, 16));
  Hash keys[2];
  Kdf(ci.chain, {}, keys);
  SessionKeys s;
  std::memcpy(s.recv.data(), keys[0].data(), 32);
  std::memcpy(s.send.data(), keys[1].data(), 32);
  Wipe(keys[0]);
  Wipe(keys[1]);
  Wipe(dh);
  Wipe(k);
  Wipe(out[2]);
  Wipe(ci.chain);
  return s;
}

namespace {
// The macs are the last 32 bytes: 148 - 32 = 116 for an initiation, 92 - 32 = 60 for a response.
// The subtraction is unsigned, so `msg` must have at least 32 bytes.
std::size_t MacOffset(Bytes msg) { return msg.size() - 32; }
}  // namespace

// Call it once the other bytes are final. mac1 is written first because mac2 covers it too.
void SetMacs(std::span<std::uint8_t> msg, const Hash& mac1_key, const std::optional<Mac>& cookie) {
  const std::size_t off = MacOffset(msg);
  const Mac m1 = Blake2sMac(mac1_key, {Bytes(msg.data(), off)});
  std::memcpy(msg.data() + off, m1.data(), 16);
  if (cookie) {
    const Mac m2 = Blake2sMac(*cookie, {Bytes(msg.data(), off + 16)});
    std::memcpy(msg.data() + off + 16, m2.data(), 16);
  } else {
    std::memset(msg.data() + off + 16, 0, 16);
  }
}

bool CheckMac1(Bytes msg, const Hash& mac1_key) {
  const std::size_t off = MacOffset(msg);
  const Mac m1 = Blake2sMac(mac1_key, {Bytes(msg.data(), off)});
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing doesn't show how much
  // of a mac matched.
  return CRYPTO_memcmp(m1.data(), msg.data() + off, 16) == 0;
}

bool CheckMac2(Bytes msg, const Mac& cookie) {
  const std::size_t off = MacOffset(msg);
  const Mac m2 = Blake2sMac(cookie, {Bytes(msg.data(), off + 16)});
  return CRYPTO_memcmp(m2.data(), msg.data() + off + 16, 16) == 0;
}

Mac Mac1Of(Bytes msg) {
  Mac m{};
  std::memcpy(m.data(), msg.data() + MacOffset(msg), 16);
  return m;
}

CookieReply CreateCookieReply(const Identity& me, std::uint32_t receiver, const Mac& cookie, const Mac& mac1,
                              std::span<const std::uint8_t, 24> nonce) {
  CookieReply r{};
  PutLe32(r.data(), kTypeCookie);
  PutLe32(r.data() + 4, receiver);
  std::memcpy(r.data() + 8, nonce.data(), 24);
  // The sealed part is the 16-byte cookie and its tag, filling 32-63. With `mac1` as associated
  // data, the reply opens only for the message it answers.
  XAeadSeal(me.cookie_key, nonce, cookie, mac1, MutBytes(r.data() + 32, 32));
  return r;
}

// `mac1` is that of the message we sent, so the sender has to keep it until a reply comes.
std::optional<Mac> ConsumeCookieReply(const PeerKeys& peer, const CookieReply& msg, const Mac& mac1) {
  Mac cookie{};
  std::span<const std::uint8_t, 24> nonce(msg.data() + 8, 24);
  if (!XAeadOpen(peer.cookie_key, nonce, Bytes(msg.data() + 32, 32), mac1, cookie)) return std::nullopt;
  return cookie;
}

}  // namespace zentra::transport::wireguard
