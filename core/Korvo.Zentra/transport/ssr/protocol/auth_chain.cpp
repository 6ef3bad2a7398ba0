// auth_chain_a and auth_chain_b: every chunk chained to the previous one by
// its HMAC-MD5, which masks the next length and seeds the padding generator;
// the payload RC4-enciphered under a key from the user key and the first
// client hash. auth_chain_b draws its paddings so that chunk sizes land on
// per-key size lists.

#include <algorithm>
#include <memory>
#include <optional>

#include "common/base64/base64.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/ssr/protocol/protocol.h"

namespace zentra::transport::ssr::protocol {

namespace {

// Both padding rules return 0 for payloads this large, so a full chunk takes 2804 bytes, below the
// 4096 limit in Decode.
constexpr std::size_t kChainMaxChunk = 2800;

// Filled in the AuthChain constructor and const from then on, so codecs share it without a lock.
// The size lists stay empty for auth_chain_a and must not be consulted there.
struct ChainShared {
  Base base;
  std::string salt;
  UserData user;
  bool b = false;
  std::vector<int> sizes1, sizes2;  // auth_chain_b only
};

std::string ChainB64(std::span<const std::uint8_t> b) {
  return common::base64::Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                                common::base64::Encoding::Std);
}

// Joins the base64 texts of both inputs and derives 16 bytes from the result. The hash differs per
// stream or datagram, and so does the key.
Bytes ChainRC4Key(const Bytes& user_key, std::span<const std::uint8_t> hash) {
  return shadowsocks::core::Kdf(ChainB64(user_key) + ChainB64(hash), 16);
}

// Takes one draw and gives an offset from 0 to r - 1. r must not be zero, which callers ensure by
// testing the padding length first.
std::uint64_t ChainStartPos(std::uint64_t r, tools::XorShift128Plus& g) { return (g.Next() % 8589934609ULL) % r; }

// Smaller payloads get a wider range of padding. Every branch takes exactly one draw, which the
// generator's later use for the start position depends on.
std::uint64_t ChainTailRand(std::size_t size, tools::XorShift128Plus& g) {
  if (size > 1300) return g.Next() % 31;
  if (size > 900) return g.Next() % 127;
  if (size > 400) return g.Next() % 521;
  return g.Next() % 1021;
}

// Seeding from the previous hash and the payload size lets the receiver compute the padding length
// that is never sent. Above 1440 the generator is left unseeded, which is fine because a zero
// length asks for no further draw.
std::uint64_t ChainARandLength(std::size_t size, std::span<const std::uint8_t> hash, tools::XorShift128Plus& g) {
  if (size > 1440) return 0;
  g.InitFromBinAndLength(hash, size);
  return ChainTailRand(size, g);
}

// Picks a target size from the sorted lists and pads up to it. With sizes 100, 400, 900, 1200 and
// need = 300, lower_bound gives 1; a draw of 1 modulo 4 selects 900 and so 600 bytes of padding,
// while a draw of 3 lands past the end and moves on to the second list. An entry at or after lo is
// at least need, so the difference is never negative.
std::uint64_t ChainBRandLength(const ChainShared& sh, std::size_t size, std::span<const std::uint8_t> hash,
                               tools::XorShift128Plus& g) {
  if (size >= 1440) return 0;
  g.InitFromBinAndLength(hash, size);
  const auto need = static_cast<int>(size) + sh.base.Overhead;
  const auto& l1 = sh.sizes1;
  const std::size_t lo = static_cast<std::size_t>(std::lower_bound(l1.begin(), l1.end(), need) - l1.begin());
  const std::size_t pos = lo + g.Next() % l1.size();
  if (pos < l1.size()) return static_cast<std::uint64_t>(l1[pos] - need);
  const auto& l2 = sh.sizes2;
  const std::size_t lo2 = static_cast<std::size_t>(std::lower_bound(l2.begin(), l2.end(), need) - l2.begin());
  const std::size_t pos2 = lo2 + g.Next() % l2.size();
  if (pos2 < l2.size()) return static_cast<std::uint64_t>(l2[pos2] - need);
  // Past the second list too, only the highest possible draw reaches the tail rule; the others
  // mean no padding. The number of draws depends on the path taken, so both ends need identical
  // lists and overhead.
  if (pos2 < lo2 + l2.size() - 1) return 0;
  return ChainTailRand(size, g);
}

// Each direction keeps its own hash, cipher state, generator and counter. PackAuthData sets up the
// hashes and ciphers for both directions, so the first Encode has to come before the first Decode.
class AuthChainCodec final : public StreamCodec {
 public:
  AuthChainCodec(std::shared_ptr<const ChainShared> sh, AuthSnapshot auth, std::span<const std::uint8_t> iv)
      : sh_(std::move(sh)), auth_(auth), iv_(iv.begin(), iv.end()) {}

  Result<void> Encode(Bytes& out, std::span<const std::uint8_t> p) override {
    if (!sent_header_) {
      const std::size_t n = GetDataLength(p);
      // The header is packed even when the first write is empty; it is then followed by a chunk of
      // length zero.
      PackAuthData(out, p.first(n));
      sent_header_ = true;
      p = p.subspan(n);
    }
    while (p.size() > kChainMaxChunk) {
      PackData(out, p.first(kChainMaxChunk));
      p = p.subspan(kChainMaxChunk);
    }
    if (!p.empty()) PackData(out, p);
    return {};
  }

  Result<void> Decode(Bytes& decoded, Bytes& undecoded) override {
    if (raw_ || !decrypter_) {
      if (!raw_) return Fail(Error("auth_chain decode data before the first write"));
      decoded.insert(decoded.end(), undecoded.begin(), undecoded.end());
      undecoded.clear();
      return {};
    }
    auto fail = [&](const char* text) -> Result<void> {
      raw_ = true;
      undecoded.clear();
      return Fail(Error(text));
    };
    std::size_t at = 0;
    const auto& user_key = sh_->user.user_key;
    while (undecoded.size() - at > 4) {
      // Not const, since the payload is deciphered in place inside undecoded before it is copied
      // out.
      std::uint8_t* f = undecoded.data() + at;
      Bytes key(user_key);
      tools::PutU32LE(key, recv_id_);
      // The length is masked with the last two bytes of the previous server hash: under a mask of
      // 0x1234, a length of 100 (0x0064) travels as 0x1250.
      const std::size_t d = tools::U16LE(f) ^ tools::U16LE(last_server_hash_.data() + 14);
      // RandLength seeds the generator afresh from last_server_hash_, so a chunk that is still
      // incomplete yields the same padding length when the next call parses it again.
      const std::size_t e = RandLength(d, last_server_hash_, random_server_);
      if (d + e >= 4096) return fail("auth_chain decode data wrong length");
      if (undecoded.size() - at < d + e + 4) break;
      // The MAC covers the masked length and the enciphered body, so it must be computed before
      // Apply changes those bytes.
      const auto h = tools::HmacMD5(key, std::span(f, d + e + 2));
      if (h[0] != f[d + e + 2] || h[1] != f[d + e + 3]) return fail("auth_chain decode data wrong checksum");
      // The whole 16 bytes are kept although two were sent; the rest mask and seed the next chunk.
      last_server_hash_ = h;
      std::size_t pos = 2;
      // Repeats the sender's condition: with no payload or no padding PackData draws no start
      // position. The draw continues the generator that RandLength has just seeded.
      if (d > 0 && e > 0) pos += ChainStartPos(e, random_server_);
      std::span<std::uint8_t> payload(f + pos, d);
      // The RC4 keystream runs on across chunks, so each payload must pass through exactly once
      // and in order. Incomplete chunks have already left the loop by this point.
      decrypter_->Apply(payload);
      if (recv_id_ == 1) {
        // The first chunk starts with two bytes of its own.
        if (d < 2) return fail("auth_chain decode data wrong length");
        decoded.insert(decoded.end(), payload.begin() + 2, payload.end());
      } else {
        decoded.insert(decoded.end(), payload.begin(), payload.end());
      }
      ++recv_id_;
      at += d + e + 4;
    }
    undecoded.erase(undecoded.begin(), undecoded.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  }

 private:
  std::uint64_t RandLength(std::size_t size, std::span<const std::uint8_t> hash, tools::XorShift128Plus& g) const {
    return sh_->b ? ChainBRandLength(*sh_, size, hash, g) : ChainARandLength(size, hash, g);
  }

  // Layout: 4 random bytes, 8 bytes of their MAC, the masked user id (4), the 16-byte block and 4
  // bytes of MAC over those last two, 36 bytes in all, followed directly by the first chunk. The
  // steps depend on one another: the client hash gives the cipher key and the user id mask, and it
  // must be set before PackData uses it.
  void PackAuthData(Bytes& out, std::span<const std::uint8_t> data) {
    const auto& key = sh_->base.Key;
    const std::size_t start = out.size();
    tools::AppendRandBytes(out, 4);
    Bytes mac_key(iv_);
    mac_key.insert(mac_key.end(), key.begin(), key.end());
    last_client_hash_ = tools::HmacMD5(mac_key, std::span(out).subspan(start, 4));
    const Bytes rc4_key = ChainRC4Key(sh_->user.user_key, last_client_hash_);
    // Two cipher objects from one key, so that reading and writing each advance their own position
    // in the keystream.
    encrypter_.emplace(rc4_key);
    decrypter_.emplace(rc4_key);
    out.insert(out.end(), last_client_hash_.begin(), last_client_hash_.begin() + 8);
    const std::size_t uid_at = out.size();
    // The mask is bytes 8 to 11 of the hash, which are not among the 8 bytes just written.
    tools::PutU32LE(out, tools::U32LE(sh_->user.user_id) ^ tools::U32LE(last_client_hash_.data() + 8));
    auth_.PutEncryptedData(out, sh_->user.user_key, sh_->salt, static_cast<std::uint16_t>(sh_->base.Overhead), 0);
    // This MAC also starts the server side of the chain: Decode unmasks the first incoming length
    // with it.
    last_server_hash_ = tools::HmacMD5(sh_->user.user_key, std::span(out).subspan(uid_at, 20));
    out.insert(out.end(), last_server_hash_.begin(), last_server_hash_.begin() + 4);
    PackData(out, data);
  }

  // The length mask and the padding length both come from the hash of the previous chunk, so
  // last_client_hash_ may be replaced only after the body is written.
  void PackData(Bytes& out, std::span<const std::uint8_t> data) {
    Bytes enc(data.begin(), data.end());
    encrypter_->Apply(enc);
    Bytes key(sh_->user.user_key);
    tools::PutU32LE(key, pack_id_);
    ++pack_id_;
    const std::size_t start = out.size();
    tools::PutU16LE(out, static_cast<std::uint16_t>(data.size() ^ tools::U16LE(last_client_hash_.data() + 14)));
    const std::uint64_t r = RandLength(data.size(), last_client_hash_, random_client_);
    if (data.empty()) {
      tools::AppendRandBytes(out, static_cast<int>(r));
    } else if (r == 0) {
      out.insert(out.end(), enc.begin(), enc.end());
    } else {
      // The padding is split around the payload: r = 50 with s = 12 puts 12 random bytes before it
      // and 38 after. The receiver repeats the same draw to find the payload.
      const auto s = ChainStartPos(r, random_client_);
      tools::AppendRandBytes(out, static_cast<int>(s));
      out.insert(out.end(), enc.begin(), enc.end());
      tools::AppendRandBytes(out, static_cast<int>(r - s));
    }
    last_client_hash_ = tools::HmacMD5(key, std::span(out).subspan(start));
    out.insert(out.end(), last_client_hash_.begin(), last_client_hash_.begin() + 2);
  }

  std::shared_ptr<const ChainShared> sh_;
  AuthSnapshot auth_;
  Bytes iv_;
  bool sent_header_ = false;
  bool raw_ = false;
  Bytes last_client_hash_, last_server_hash_;
  std::optional<tools::RC4> encrypter_, decrypter_;
  tools::XorShift128Plus random_client_, random_server_;
  std::uint32_t pack_id_ = 1;
  std::uint32_t recv_id_ = 1;
};

// Unlike the stream codec, nothing is chained here: the generators are seeded again for every
// datagram, so loss and reordering do no harm.
class AuthChainPacketCodec final : public PacketCodec {
 public:
  explicit AuthChainPacketCodec(std::shared_ptr<const ChainShared> sh) : sh_(std::move(sh)) {}

  // Layout: the enciphered payload, r random bytes, the 3 bytes in a, the masked user id (4) and
  // one MAC byte. The hash of a seeds the padding length, masks the user id and goes into the RC4
  // key.
  void EncodePacket(Bytes& out, std::span<const std::uint8_t> p) override {
    std::uint8_t a[3];
    tools::RandBytes(a);
    const auto h = tools::HmacMD5(sh_->base.Key, a);
    random_client_.InitFromBin(h);
    const auto r = random_client_.Next() % 127;
    Bytes enc(p.begin(), p.end());
    tools::RC4(ChainRC4Key(sh_->user.user_key, h)).Apply(enc);
    const std::size_t start = out.size();
    out.insert(out.end(), enc.begin(), enc.end());
    tools::AppendRandBytes(out, static_cast<int>(r));
    out.insert(out.end(), a, a + 3);
    tools::PutU32LE(out, tools::U32LE(sh_->user.user_id) ^ tools::U32LE(h.data()));
    const auto mac = tools::HmacMD5(sh_->user.user_key, std::span(out).subspan(start));
    out.push_back(mac[0]);
  }

  Result<std::span<std::uint8_t>> DecodePacket(std::span<std::uint8_t> p) override {
    // Nine bytes are the 8-byte trailer and at least one more.
    if (p.size() < 9) return Fail(Error("auth_chain decode data wrong length"));
    const auto mac = tools::HmacMD5(sh_->user.user_key, p.first(p.size() - 1));
    if (mac[0] != p.back()) return Fail(Error("auth_chain decode data wrong checksum"));
    // An incoming trailer has 7 bytes before the MAC byte, and all 7 are hashed, where
    // EncodePacket hashes 3.
    const auto h = tools::HmacMD5(sh_->base.Key, p.subspan(p.size() - 8, 7));
    random_server_.InitFromBin(h);
    const auto r = random_server_.Next() % 127;
    // A datagram too short for its own padding has no payload.
    if (p.size() < 8 + r) return Fail(Error("auth_chain decode data wrong length"));
    // Padding and trailer are cut from the end: 200 bytes with r = 50 leave 142. The result is
    // deciphered in place and points into p.
    auto payload = p.first(p.size() - 8 - r);
    tools::RC4(ChainRC4Key(sh_->user.user_key, h)).Apply(payload);
    return payload;
  }

 private:
  std::shared_ptr<const ChainShared> sh_;
  tools::XorShift128Plus random_client_, random_server_;
};

class AuthChain final : public Protocol {
 public:
  AuthChain(const Base& base, bool b) {
    ChainShared sh;
    sh.base = base;
    sh.b = b;
    sh.salt = b ? "auth_chain_b" : "auth_chain_a";
    // Passing no hash function makes InitUserData use the text of the key as it stands, unlike the
    // auth_aes128 variants.
    sh.user = InitUserData(base, sh.salt, nullptr);
    if (b) std::tie(sh.sizes1, sh.sizes2) = AuthChainBSizeLists(base.Key);
    sh_ = std::make_shared<const ChainShared>(std::move(sh));
  }
  common::net::ConnPtr StreamConn(common::net::ConnPtr c, std::span<const std::uint8_t> iv) override {
    // auth_chain_b's size lists depend on the key alone: they are drawn once
    // for the adapter.
    return NewStreamConn(std::move(c), std::make_unique<AuthChainCodec>(sh_, auth_.Next(), iv));
  }
  common::net::packet::EnhancePacketConnPtr PacketConn(common::net::packet::EnhancePacketConnPtr pc) override {
    return NewPacketConn(std::move(pc), std::make_unique<AuthChainPacketCodec>(sh_));
  }

 private:
  std::shared_ptr<const ChainShared> sh_;
  AuthData auth_;
};

}  // namespace

// Derives both lists from the key alone, so two ends with the same key get the same sizes. The
// first has 4 to 11 entries, the second 8 to 23. The order of the draws is part of the result and
// must not change.
std::pair<std::vector<int>, std::vector<int>> AuthChainBSizeLists(std::span<const std::uint8_t> key) {
  tools::XorShift128Plus g;
  g.InitFromBin(key);
  std::vector<int> l1, l2;
  const auto n1 = g.Next() % 8 + 4;
  // The chained remainders keep entries between 0 and 1439: a draw of 2000 passes the first two
  // unchanged and ends as 560. Repeated values stay in the list.
  for (std::uint64_t i = 0; i < n1; ++i) l1.push_back(static_cast<int>(g.Next() % 2340 % 2040 % 1440));
  // ChainBRandLength searches with lower_bound, which needs sorted lists.
  std::sort(l1.begin(), l1.end());
  const auto n2 = g.Next() % 16 + 8;
  for (std::uint64_t i = 0; i < n2; ++i) l2.push_back(static_cast<int>(g.Next() % 2340 % 2040 % 1440));
  std::sort(l2.begin(), l2.end());
  return {std::move(l1), std::move(l2)};
}

ProtocolPtr NewAuthChainA(const Base& base) { return std::make_shared<AuthChain>(base, false); }
ProtocolPtr NewAuthChainB(const Base& base) { return std::make_shared<AuthChain>(base, true); }

}  // namespace zentra::transport::ssr::protocol
