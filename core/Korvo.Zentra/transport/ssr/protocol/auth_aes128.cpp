// auth_aes128_md5 and auth_aes128_sha1: a header with the user id in clear
// and the connection identity in an AES block, then chunks authenticated by
// truncated HMACs keyed with the user key and a chunk counter.

#include <memory>

#include "transport/ssr/protocol/protocol.h"

namespace zentra::transport::ssr::protocol {

namespace {

// Padding for a chunk this large stays around 32 bytes, so payload, padding and framing together
// come to about 8140 bytes, within the 8191 that Decode accepts as a chunk length.
constexpr std::size_t kAes128MaxChunk = 8100;

// The salt doubles as the name given to InitUserData and as the text mixed into the header block's
// key. Aes128Shared keeps a plain pointer to a variant, so a variant must outlive the codecs; the
// two constants below live as long as the program.
struct Aes128Variant {
  const char* salt;
  tools::HmacFunc hmac;
  tools::HashFunc hash;
};

const Aes128Variant kAes128MD5{"auth_aes128_md5", tools::HmacMD5, tools::MD5Sum};
const Aes128Variant kAes128SHA1{"auth_aes128_sha1", tools::HmacSHA1, tools::SHA1Sum};

struct Aes128Shared {
  Base base;
  const Aes128Variant* variant;
  UserData user;
};

// The counter follows the user key as four little-endian bytes, so id 1 appends 01 00 00 00. Both
// ends must count chunks alike, or the MACs stop matching from the first missed chunk on.
Bytes Aes128CounterKey(const Bytes& user_key, std::uint32_t id) {
  Bytes k(user_key);
  tools::PutU32LE(k, id);
  return k;
}

// Pads a chunk towards 1451 or 2911 bytes of payload plus padding without passing them: m = 1000
// draws below 451, m = 2000 below 911. A write whose total comes within overhead of 32768 gets no
// padding at all, whatever the size of its chunks.
int Aes128PackDataRand(std::size_t m, std::size_t total, int overhead) {
  if (total >= static_cast<std::size_t>(32768 - overhead)) return 0;
  if (m == 1451) return 0;
  if (m < 1451) return static_cast<int>(tools::RandIntn(1451 - m));
  if (m < 2911) return static_cast<int>(tools::RandIntn(2911 - m));
  return static_cast<int>(tools::RandIntn(32));
}

// Encode and Decode change separate fields: sent_header_ and pack_id_ belong to writing, raw_ and
// recv_id_ to reading. What they have in common, sh_, is const.
class AuthAES128Codec final : public StreamCodec {
 public:
  AuthAES128Codec(std::shared_ptr<const Aes128Shared> sh, AuthSnapshot auth, std::span<const std::uint8_t> iv)
      : sh_(std::move(sh)), auth_(auth), iv_(iv.begin(), iv.end()) {}

  Result<void> Encode(Bytes& out, std::span<const std::uint8_t> p) override {
    const std::size_t total = p.size();
    if (!sent_header_) {
      // The header carries the first n bytes of the first write itself, and what is left goes out
      // as ordinary chunks. total was taken before this split, so the padding choice still sees
      // the size of the whole write.
      const std::size_t n = GetDataLength(p);
      if (n > 0) PackAuthData(out, p.first(n));
      sent_header_ = true;
      p = p.subspan(n);
    }
    // The strict comparison leaves the last piece to the line after the loop: 20000 bytes become
    // chunks of 8100, 8100 and 3800, and exactly 8100 bytes make one chunk.
    while (p.size() > kAes128MaxChunk) {
      PackData(out, p.first(kAes128MaxChunk), total);
      p = p.subspan(kAes128MaxChunk);
    }
    if (!p.empty()) PackData(out, p, total);
    return {};
  }

  Result<void> Decode(Bytes& decoded, Bytes& undecoded) override {
    if (raw_) {
      decoded.insert(decoded.end(), undecoded.begin(), undecoded.end());
      undecoded.clear();
      return {};
    }
    auto fail = [&](const char* text, bool raw) -> Result<void> {
      raw_ = raw_ || raw;
      undecoded.clear();
      return Fail(Error(text));
    };
    std::size_t at = 0;
    const auto& user_key = sh_->user.user_key;
    // The subtraction cannot wrap, because at grows by a length already checked against what
    // remains. Five bytes are the least that hold the length, its MAC and the first padding byte.
    while (undecoded.size() - at > 4) {
      const std::uint8_t* f = undecoded.data() + at;
      const Bytes key = Aes128CounterKey(user_key, recv_id_);
      // The length has a MAC of its own, so it is checked before the code waits for that many
      // bytes.
      const auto lmac = sh_->variant->hmac(key, std::span(f, 2));
      if (lmac[0] != f[2] || lmac[1] != f[3]) return fail("auth_aes128 decode data wrong mac", false);
      const std::size_t len = tools::U16LE(f);
      // Seven bytes keep the two-byte read at f + 5 inside the chunk and len - 4 positive.
      if (len < 7 || len > 8191) return fail("auth_aes128 decode data wrong length", true);
      // Stopping before recv_id_ moves on lets the next call rebuild the same key and check this
      // chunk again from its start.
      if (undecoded.size() - at < len) break;
      const auto cmac = sh_->variant->hmac(key, std::span(f, len - 4));
      if (!std::equal(cmac.begin(), cmac.begin() + 4, f + len - 4)) {
        return fail("auth_aes128 decode data wrong checksum", true);
      }
      ++recv_id_;
      // The padding field counts itself. With 10 padding bytes it holds 11 and the data starts at
      // 15; with 200 it is 0xFF followed by 203, and the data starts at 207.
      const std::size_t start = f[4] == 0xFF ? std::size_t{tools::U16LE(f + 5)} + 4 : std::size_t{f[4]} + 4;
      // Without this check the insert below would get a reversed range. Equality is allowed and
      // means a chunk without data.
      if (start > len - 4) return fail("auth_aes128 decode data wrong length", true);
      decoded.insert(decoded.end(), f + start, f + len - 4);
      at += len;
    }
    undecoded.erase(undecoded.begin(), undecoded.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  }

 private:
  // Layout: one random byte, 6 bytes of its MAC, the 4-byte user id, the 16-byte block, 4 bytes of
  // MAC over those last two, r random bytes, the data, and 4 bytes of MAC over everything before.
  // The fixed parts add up to the 35 in the length field.
  void PackAuthData(Bytes& out, std::span<const std::uint8_t> data) {
    const auto& v = *sh_->variant;
    const auto& key = sh_->base.Key;
    const std::size_t start = out.size();
    const int r = static_cast<int>(data.size() <= 400 ? tools::RandIntn(1024) : tools::RandIntn(512));
    // The first two MACs are keyed with the connection's iv followed by the base key, which ties
    // them to this connection; the closing one uses the user key.
    Bytes mac_key(iv_);
    mac_key.insert(mac_key.end(), key.begin(), key.end());
    const auto check = static_cast<std::uint8_t>(tools::RandIntn(256));
    out.push_back(check);
    const auto cmac = v.hmac(mac_key, std::span(&check, 1));
    out.insert(out.end(), cmac.begin(), cmac.begin() + 6);
    const std::size_t uid_at = out.size();
    out.insert(out.end(), sh_->user.user_id, sh_->user.user_id + 4);
    auth_.PutEncryptedData(out, sh_->user.user_key, v.salt, static_cast<std::uint16_t>(data.size() + r + 35),
                           static_cast<std::uint16_t>(r));
    const auto bmac = v.hmac(mac_key, std::span(out).subspan(uid_at, 20));
    out.insert(out.end(), bmac.begin(), bmac.begin() + 4);
    tools::AppendRandBytes(out, r);
    out.insert(out.end(), data.begin(), data.end());
    const auto hmac = v.hmac(sh_->user.user_key, std::span(out).subspan(start));
    out.insert(out.end(), hmac.begin(), hmac.begin() + 4);
  }

  void PackData(Bytes& out, std::span<const std::uint8_t> data, std::size_t total) {
    const auto& v = *sh_->variant;
    const std::size_t start = out.size();
    const int r = Aes128PackDataRand(data.size(), total, sh_->base.Overhead);
    // The key must be built before the counter moves: the first chunk uses 1, the value Decode
    // starts from as well. The header takes no number.
    const Bytes key = Aes128CounterKey(sh_->user.user_key, pack_id_);
    ++pack_id_;
    // Nine bytes are the length (2), its MAC (2), a one-byte padding field and the checksum (4);
    // the long field takes two more. 500 bytes of data with r = 200 give 711.
    const std::size_t len = data.size() + static_cast<std::size_t>(r) + (r < 128 ? 9 : 11);
    tools::PutU16LE(out, static_cast<std::uint16_t>(len));
    const auto lmac = v.hmac(key, std::span(out).subspan(start, 2));
    out.insert(out.end(), lmac.begin(), lmac.begin() + 2);
    if (r < 128) {
      out.push_back(static_cast<std::uint8_t>(r + 1));
    } else {
      out.push_back(0xFF);
      tools::PutU16LE(out, static_cast<std::uint16_t>(r + 3));
    }
    tools::AppendRandBytes(out, r);
    out.insert(out.end(), data.begin(), data.end());
    const auto cmac = v.hmac(key, std::span(out).subspan(start));
    out.insert(out.end(), cmac.begin(), cmac.begin() + 4);
  }

  std::shared_ptr<const Aes128Shared> sh_;
  AuthSnapshot auth_;
  Bytes iv_;
  bool sent_header_ = false;
  bool raw_ = false;
  std::uint32_t pack_id_ = 1;
  std::uint32_t recv_id_ = 1;
};

// The two directions differ: an outgoing datagram ends with the user id and a MAC under the user
// key, while an incoming one has no user id and is checked under the base key. DecodePacket
// returns a view into the caller's buffer, not a copy.
class AuthAES128PacketCodec final : public PacketCodec {
 public:
  explicit AuthAES128PacketCodec(std::shared_ptr<const Aes128Shared> sh) : sh_(std::move(sh)) {}
  void EncodePacket(Bytes& out, std::span<const std::uint8_t> p) override {
    const std::size_t start = out.size();
    out.insert(out.end(), p.begin(), p.end());
    out.insert(out.end(), sh_->user.user_id, sh_->user.user_id + 4);
    const auto mac = sh_->variant->hmac(sh_->user.user_key, std::span(out).subspan(start));
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
  }
  Result<std::span<std::uint8_t>> DecodePacket(std::span<std::uint8_t> p) override {
    if (p.size() < 4) return Fail(Error("auth_aes128 decode data wrong length"));
    const auto mac = sh_->variant->hmac(sh_->base.Key, p.first(p.size() - 4));
    if (!std::equal(mac.begin(), mac.begin() + 4, p.end() - 4)) {
      return Fail(Error("auth_aes128 decode data wrong checksum"));
    }
    return p.first(p.size() - 4);
  }

 private:
  std::shared_ptr<const Aes128Shared> sh_;
};

class AuthAES128 final : public Protocol {
 public:
  AuthAES128(const Base& base, const Aes128Variant& v)
      : sh_(std::make_shared<const Aes128Shared>(Aes128Shared{base, &v, InitUserData(base, v.salt, v.hash)})) {}
  // Next gives every stream its own connection id, while sh_ is shared and keeps the key data
  // alive for streams that outlast this object.
  common::net::ConnPtr StreamConn(common::net::ConnPtr c, std::span<const std::uint8_t> iv) override {
    return NewStreamConn(std::move(c), std::make_unique<AuthAES128Codec>(sh_, auth_.Next(), iv));
  }
  common::net::packet::EnhancePacketConnPtr PacketConn(common::net::packet::EnhancePacketConnPtr pc) override {
    return NewPacketConn(std::move(pc), std::make_unique<AuthAES128PacketCodec>(sh_));
  }

 private:
  std::shared_ptr<const Aes128Shared> sh_;
  AuthData auth_;
};

}  // namespace

ProtocolPtr NewAuthAES128MD5(const Base& base) { return std::make_shared<AuthAES128>(base, kAes128MD5); }
ProtocolPtr NewAuthAES128SHA1(const Base& base) { return std::make_shared<AuthAES128>(base, kAes128SHA1); }

}  // namespace zentra::transport::ssr::protocol
