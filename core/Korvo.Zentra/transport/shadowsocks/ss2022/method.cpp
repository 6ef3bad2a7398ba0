/*
 * Turns a method name and base64 keys into an immutable Method, then builds and opens the TCP
 * request header and the UDP packets of Shadowsocks 2022 with it. The key list drives the work:
 * the last key protects the data, and the keys before it produce identity headers that each point
 * to the next key. AES methods encrypt the packet header as a separate block and seal the body
 * under a per-session subkey, while ChaCha methods seal header and body together under the user
 * key. Opening a packet checks neither its timestamp nor its packet id; callers combine it with
 * Fresh and ReplayWindow.
 */
#include "transport/shadowsocks/ss2022/method.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <map>

#include "common/base64/base64.h"
#include "common/crypto/blake3.h"
#include "common/crypto/chacha.h"
#include "common/utils/crypto_rand.h"

namespace zentra::transport::shadowsocks::ss2022 {
namespace {

struct MethodSpec {
  Family family;
  std::size_t key_size;
};

// std::less<> lets find and contains take a string_view without building a std::string. Key sizes
// here are relied on later: the ChaCha paths view the key as exactly 32 bytes, and AesBlock picks
// its cipher by key length.
const std::map<std::string, MethodSpec, std::less<>>& Methods2022() {
  static const std::map<std::string, MethodSpec, std::less<>> m{
      {"2022-blake3-aes-128-gcm", {Family::AesGcm, 16}},  {"2022-blake3-aes-256-gcm", {Family::AesGcm, 32}},
      {"2022-blake3-aes-128-ccm", {Family::AesCcm, 16}},  {"2022-blake3-aes-256-ccm", {Family::AesCcm, 32}},
      {"2022-blake3-chacha20-poly1305", {Family::Chacha20, 32}},
      {"2022-blake3-chacha8-poly1305", {Family::Chacha8, 32}},
  };
  return m;
}

bool IsAes(Family f) { return f == Family::AesGcm || f == Family::AesCcm; }

// One AES block, encrypted or decrypted, under a 16- or 32-byte key.
bool AesBlock(std::span<const std::uint8_t> key, const std::uint8_t in[16], std::uint8_t out[16], bool enc) {
  // Padding is switched off because a padded decryption would hold back the last block and leave
  // len at 0. With one full block and no padding, nothing is left over for a final call. A key
  // that is not 16 bytes long is read as 32 bytes.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return false;
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  int len = 0;
  bool ok = EVP_CipherInit_ex(c, cipher, nullptr, key.data(), nullptr, enc ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_CipherUpdate(c, out, &len, in, 16) == 1 && len == 16;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

const Error ErrAesBlock{"shadowsocks 2022: AES block failed"};

// Splits at each colon and decodes the parts in order. The loop body runs before the end is
// tested, so a successful result holds at least one key, which UserKey() depends on. An empty
// part, as after a trailing colon, is not skipped and has to pass the length check too.
Result<std::vector<Bytes>> DecodeKeys(std::string_view text, std::size_t key_size, std::string_view what) {
  std::vector<Bytes> keys;
  std::size_t start = 0;
  while (true) {
    const auto colon = text.find(':', start);
    const auto part = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    auto raw = common::base64::Decode(part, common::base64::Encoding::Std);
    if (!raw) return Fail(Error::Wrap(fmt::format("{}: {}", what, raw.error().Text()), raw.error()));
    if (raw->size() != key_size) {
      return Fail(Errorf("bad key length, required {}, got {}", key_size, raw->size()));
    }
    keys.emplace_back(raw->begin(), raw->end());
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return keys;
}

// Runs during static initialisation. sodium_init returns 1 when the library is already
// initialised, so that counts as success as well.
[[maybe_unused]] const bool kSodiumReady2022 = sodium_init() >= 0;

}  // namespace

void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// seen_ answers lookups and order_ keeps the same salts by arrival, so expiry can pop from the
// front and stop at the first live entry. A salt added at second 0 is still refused at second 60
// and dropped at second 61. A refused salt keeps its first time. The lock covers check and insert
// together, so two connections cannot both pass with one salt.
bool SaltPool::CheckAndAdd(std::span<const std::uint8_t> salt, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  while (!order_.empty() && order_.front().first + kSaltLifetime < now) {
    auto it = seen_.find(order_.front().second);
    // The stored time is compared so that an old queue entry cannot erase a newer record of the
    // same salt.
    if (it != seen_.end() && it->second == order_.front().first) seen_.erase(it);
    order_.pop_front();
  }
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  if (seen_.contains(key)) return false;
  // seen_ takes a copy here because the next line moves key away.
  seen_.emplace(key, now);
  order_.emplace_back(now, std::move(key));
  return true;
}

// Only asks and records nothing; a passing id must be given to Add. Ids are mapped to a ring of
// 1024 bits by id % 1024. With last_ at 5000, id 3976 is 1024 behind and refused, while 3977 is
// decided by its bit.
bool ReplayWindow::Check(std::uint64_t id) const {
  if (!any_ || id > last_) return true;
  if (last_ - id >= kBits) return false;
  return (bits_[(id % kBits) / 64] >> (id % 64) & 1) == 0;
}

// Expects an id that passed Check. An id behind the window would mark another id's slot: with
// last_ at 5000, adding 4 would set the bit that belongs to 4100.
void ReplayWindow::Add(std::uint64_t id) {
  if (!any_) {
    any_ = true;
    last_ = id;
  } else if (id > last_) {
    if (id - last_ >= kBits) {
      std::memset(bits_, 0, sizeof bits_);
    } else {
      // The slots of skipped ids still hold bits from ids 1024 lower and must be cleared, or late
      // packets would be refused as repeats. Going from 5 to 8 clears 6 and 7, so both can still
      // arrive.
      for (std::uint64_t i = last_ + 1; i < id; ++i) bits_[(i % kBits) / 64] &= ~(std::uint64_t{1} << (i % 64));
      bits_[(id % kBits) / 64] &= ~(std::uint64_t{1} << (id % 64));
    }
    last_ = id;
  }
  bits_[(id % kBits) / 64] |= std::uint64_t{1} << (id % 64);
}

bool Method::Known(std::string_view name) { return Methods2022().contains(name); }

Result<MethodPtr> Method::NewClient(std::string_view name, std::string_view password, Clock clock) {
  auto it = Methods2022().find(name);
  if (it == Methods2022().end()) return Fail(Errorf("unknown method: {}", name));
  if (password.empty()) return Fail(ErrMissingPassword);
  // Tested before decoding, so a ChaCha password with a colon gets this error even when its keys
  // are malformed.
  if (!IsAes(it->second.family) && password.find(':') != std::string_view::npos) return Fail(ErrEIHNotAES);
  auto keys = DecodeKeys(password, it->second.key_size, "decode key");
  if (!keys) return Fail(keys.error());
  // The constructor is private, so make_shared could not call it. salts_ stays null on the client
  // side.
  auto m = std::shared_ptr<Method>(new Method());
  m->name_ = std::string(name);
  m->family_ = it->second.family;
  m->key_size_ = it->second.key_size;
  m->keys_ = std::move(*keys);
  m->clock_ = std::move(clock);
  return MethodPtr(std::move(m));
}

Result<MethodPtr> Method::NewServer(std::string_view name, std::string_view psk, Clock clock) {
  auto it = Methods2022().find(name);
  if (it == Methods2022().end()) return Fail(Errorf("unknown method: {}", name));
  if (psk.empty()) return Fail(ErrMissingPSK);
  // The whole text is decoded as one key, without splitting at colons, so keys_ has a single entry
  // on a server.
  auto raw = common::base64::Decode(psk, common::base64::Encoding::Std);
  if (!raw) return Fail(Error::Wrap("decode psk: " + raw.error().Text(), raw.error()));
  if (raw->size() != it->second.key_size) {
    return Fail(Errorf("bad key length, required {}, got {}", it->second.key_size, raw->size()));
  }
  auto m = std::shared_ptr<Method>(new Method());
  m->name_ = std::string(name);
  m->family_ = it->second.family;
  m->key_size_ = it->second.key_size;
  m->keys_.emplace_back(raw->begin(), raw->end());
  m->clock_ = std::move(clock);
  m->salts_ = std::make_shared<SaltPool>();
  return MethodPtr(std::move(m));
}

std::int64_t Method::NowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

// Both limits are inclusive: with the clock at 1700000000, a timestamp of 1699999970 passes and
// 1699999969 fails.
bool Method::Fresh(std::int64_t unix_seconds) const {
  const std::int64_t d = NowUnix() - unix_seconds;
  return d <= kMaxTimeDiff.count() && d >= -kMaxTimeDiff.count();
}

// The length of out sets how much is derived, 16 or 32 bytes. For streams the salt is the request
// salt; for UDP it is the 8-byte session id. The joined copy of the key is wiped before returning.
Bytes Method::SessionKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) const {
  Bytes material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  Bytes out(key_size_);
  common::crypto::Blake3DeriveKey("shadowsocks 2022 session subkey", material, out);
  sodium_memzero(material.data(), material.size());
  return out;
}

Result<shadowaead::AEADPtr> Method::StreamAEAD(std::span<const std::uint8_t> subkey) const {
  switch (family_) {
    case Family::AesGcm: return shadowaead::AESGCMWithKey(subkey);
    case Family::AesCcm: return shadowaead::AESCCMWithKey(subkey);
    case Family::Chacha20: return shadowaead::Chacha20Poly1305WithKey(subkey);
    case Family::Chacha8: return shadowaead::Chacha8Poly1305WithKey(subkey);
  }
  return Fail(Error("unknown family"));
}

// Header i is the first 16 bytes of the BLAKE3 hash of key i + 1, encrypted under a subkey of key
// i and the salt. Three keys give two headers, 32 bytes. Writing i + 1 on the left avoids the wrap
// of size() - 1.
Bytes Method::IdentityHeaders(std::span<const std::uint8_t> salt) const {
  Bytes out;
  for (std::size_t i = 0; i + 1 < keys_.size(); ++i) {
    Bytes material(keys_[i]);
    material.insert(material.end(), salt.begin(), salt.end());
    Bytes ikey(key_size_);
    common::crypto::Blake3DeriveKey("shadowsocks 2022 identity subkey", material, ikey);
    const auto hash = common::crypto::Blake3Sum(keys_[i + 1]);
    std::uint8_t block[16];
    if (!AesBlock(ikey, hash.data(), block, true)) return {};
    out.insert(out.end(), block, block + 16);
  }
  return out;
}

// Both nonces start from zero for each request, so the salt must be new each time; a repeated salt
// would reuse key and nonce. With a 16-byte key, a 7-byte address, no padding and 18 bytes of
// payload, var_len is 27 and the result 16 + 27 + 43 = 86 bytes.
Result<Bytes> Method::SealRequest(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> socks_addr,
                                  std::span<const std::uint8_t> payload, std::span<const std::uint8_t> padding,
                                  std::int64_t unix_seconds, shadowaead::AEADPtr* aead) const {
  constexpr std::size_t kTag = shadowaead::AEAD::kTagSize;
  const std::size_t var_len = socks_addr.size() + 2 + padding.size() + payload.size();
  // var_len travels in 16 bits. This bound also keeps the padding length within its two bytes.
  if (var_len > kMaxChunk) return Fail(Error("shadowsocks 2022: request header too long"));
  auto a = StreamAEAD(SessionKey(UserKey(), salt));
  if (!a) return Fail(a.error());
  Bytes out(salt.begin(), salt.end());
  const Bytes eih = IdentityHeaders(salt);
  out.insert(out.end(), eih.begin(), eih.end());
  std::uint8_t nonce[12] = {};
  std::uint8_t fixed[11];
  fixed[0] = 0;
  PutU64(fixed + 1, static_cast<std::uint64_t>(unix_seconds));
  PutU16(fixed + 9, static_cast<std::uint16_t>(var_len));
  std::size_t off = out.size();
  out.resize(off + sizeof fixed + kTag + var_len + kTag);
  if (auto r = (*a)->Seal(out.data() + off, nonce, fixed); !r) return Fail(r.error());
  // The two headers share a key, so the second needs its own nonce.
  shadowaead::Increment(nonce);
  off += sizeof fixed + kTag;
  Bytes var;
  var.reserve(var_len);
  var.insert(var.end(), socks_addr.begin(), socks_addr.end());
  var.push_back(static_cast<std::uint8_t>(padding.size() >> 8));
  var.push_back(static_cast<std::uint8_t>(padding.size()));
  var.insert(var.end(), padding.begin(), padding.end());
  var.insert(var.end(), payload.begin(), payload.end());
  if (auto r = (*a)->Seal(out.data() + off, nonce, var); !r) return Fail(r.error());
  if (aead != nullptr) *aead = std::move(*a);
  return out;
}

Result<Bytes> Method::SealPacket(std::uint64_t session_id, std::uint64_t packet_id,
                                 std::span<const std::uint8_t> body, bool client,
                                 std::span<const std::uint8_t> nonce24, shadowaead::AEAD* session_aead) const {
  constexpr std::size_t kTag = shadowaead::AEAD::kTagSize;
  std::uint8_t header[16];
  PutU64(header, session_id);
  PutU64(header + 8, packet_id);
  if (!IsAes(family_)) {
    // The key stays the same across packets here, so the caller has to supply a fresh nonce for
    // each one.
    if (nonce24.size() != 24) return Fail(Error("shadowsocks 2022: nonce of 24 bytes needed"));
    Bytes plain(header, header + 16);
    plain.insert(plain.end(), body.begin(), body.end());
    Bytes out(24 + plain.size() + kTag);
    std::memcpy(out.data(), nonce24.data(), 24);
    const auto key = std::span<const std::uint8_t, 32>(UserKey().data(), 32);
    const auto n = std::span<const std::uint8_t, 24>(nonce24.data(), 24);
    common::crypto::XChachaPoly1305(family_ == Family::Chacha8 ? 8 : 20, key).Seal(out.data() + 24, n, {}, plain);
    return out;
  }
  shadowaead::AEADPtr made;
  if (session_aead == nullptr) {
    std::uint8_t sid[8];
    PutU64(sid, session_id);
    auto a = StreamAEAD(SessionKey(UserKey(), sid));
    if (!a) return Fail(a.error());
    made = std::move(*a);
    session_aead = made.get();
  }
  // Replies carry no identity headers, even if several keys are set.
  const std::size_t identities = client ? keys_.size() - 1 : 0;
  Bytes out(16 + 16 * identities + body.size() + kTag);
  for (std::size_t i = 0; i < identities; ++i) {
    const auto hash = common::crypto::Blake3Sum(keys_[i + 1]);
    std::uint8_t block[16];
    // Mixing in the plaintext header makes the identity block differ from packet to packet. Unlike
    // the TCP form, it is encrypted under the identity key itself, not a derived subkey.
    for (int b = 0; b < 16; ++b) block[b] = hash[b] ^ header[b];
    if (!AesBlock(keys_[i], block, out.data() + 16 + 16 * i, true)) return Fail(ErrAesBlock);
  }
  // With identity headers, the first identity key encrypts the header block; the body still uses
  // the user key's session subkey.
  const Bytes& header_key = identities > 0 ? keys_[0] : UserKey();
  if (!AesBlock(header_key, header, out.data(), true)) return Fail(ErrAesBlock);
  // The nonce is the last 4 bytes of the session id plus the packet id, so a packet id must not
  // repeat within a session.
  if (auto r = session_aead->Seal(out.data() + 16 + 16 * identities, std::span(header + 4, 12), body); !r) {
    return Fail(r.error());
  }
  return out;
}

// Decrypts inside pkt, and the returned body is a view into it, so the buffer must outlive the
// result and is overwritten.
Result<Method::OpenedPacket> Method::OpenPacket(std::span<std::uint8_t> pkt, const SessionAEAD& aead_for) const {
  constexpr std::size_t kTag = shadowaead::AEAD::kTagSize;
  OpenedPacket o;
  if (!IsAes(family_)) {
    if (pkt.size() < 24 + 16 + kTag) return Fail(ErrShortPacket2022);
    const auto key = std::span<const std::uint8_t, 32>(UserKey().data(), 32);
    const auto n = std::span<const std::uint8_t, 24>(pkt.data(), 24);
    auto sealed = pkt.subspan(24);
    if (!common::crypto::XChachaPoly1305(family_ == Family::Chacha8 ? 8 : 20, key)
             .Open(sealed.data(), n, {}, sealed)) {
      return Fail(shadowaead::ErrOpen);
    }
    o.session_id = GetU64(sealed.data());
    o.packet_id = GetU64(sealed.data() + 8);
    o.body = sealed.subspan(16, sealed.size() - 16 - kTag);
    return o;
  }
  if (pkt.size() < 16 + kTag) return Fail(ErrShortPacket2022);
  std::uint8_t header[16];
  if (!AesBlock(UserKey(), pkt.data(), header, false)) return Fail(ErrAesBlock);
  o.session_id = GetU64(header);
  o.packet_id = GetU64(header + 8);
  // The session id is not authenticated yet at this point; it is confirmed only when Open
  // succeeds, since it feeds both the subkey and the nonce. The returned AEAD must stay alive
  // through that call.
  shadowaead::AEAD* a = aead_for(o.session_id);
  if (a == nullptr) return Fail(ErrBadSession);
  auto sealed = pkt.subspan(16);
  if (auto r = a->Open(sealed.data(), std::span(header + 4, 12), sealed); !r) return Fail(r.error());
  o.body = sealed.first(sealed.size() - kTag);
  return o;
}

}  // namespace zentra::transport::shadowsocks::ss2022
