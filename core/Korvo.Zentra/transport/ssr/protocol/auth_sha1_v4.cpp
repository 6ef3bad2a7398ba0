// auth_sha1_v4: an authenticated first header, then chunks with random
// padding, a CRC-16 of the length and an Adler-32 of the chunk. Datagrams
// pass unchanged.

#include <memory>

#include "transport/ssr/protocol/protocol.h"

namespace zentra::transport::ssr::protocol {

namespace {

// Chunks above 1200 bytes get no padding, so a full one takes 8109 bytes and stays within the 8191
// that Decode accepts.
constexpr std::size_t kSha1V4MaxChunk = 8100;

int Sha1V4RandLength(std::size_t size) {
  if (size > 1200) return 0;
  if (size > 400) return static_cast<int>(tools::RandIntn(256));
  return static_cast<int>(tools::RandIntn(512));
}

// The padding field and the padding: one byte r + 1, or 0xFF and r + 3.
void Sha1V4PackRand(Bytes& b, int r) {
  // The short form goes up to 128, so a reader can tell it from the 0xFF marker. Both forms count
  // the field itself: r = 200 is written as FF 00 CB, where 0xCB is 203.
  if (r < 128) {
    b.push_back(static_cast<std::uint8_t>(r + 1));
  } else {
    b.push_back(0xFF);
    tools::PutU16BE(b, static_cast<std::uint16_t>(r + 3));
  }
  tools::AppendRandBytes(b, r);
}

// Chunks carry no counter or key, so after the header each one can be checked on its own. Encode
// and Decode share no field that either of them changes.
class AuthSHA1V4Codec final : public StreamCodec {
 public:
  AuthSHA1V4Codec(std::shared_ptr<const Base> base, AuthSnapshot auth, std::span<const std::uint8_t> iv)
      : base_(std::move(base)), auth_(auth), iv_(iv.begin(), iv.end()) {}

  Result<void> Encode(Bytes& out, std::span<const std::uint8_t> p) override {
    if (!sent_header_) {
      const std::size_t n = GetDataLength(p);
      PackAuthData(out, p.first(n));
      sent_header_ = true;
      p = p.subspan(n);
    }
    while (p.size() > kSha1V4MaxChunk) {
      PackData(out, p.first(kSha1V4MaxChunk));
      p = p.subspan(kSha1V4MaxChunk);
    }
    if (!p.empty()) PackData(out, p);
    return {};
  }

  Result<void> Decode(Bytes& decoded, Bytes& undecoded) override {
    if (raw_) {
      decoded.insert(decoded.end(), undecoded.begin(), undecoded.end());
      undecoded.clear();
      return {};
    }
    std::size_t at = 0;
    auto fail = [&](const char* text, bool raw) -> Result<void> {
      raw_ = raw_ || raw;
      undecoded.clear();
      return Fail(Error(text));
    };
    while (undecoded.size() - at > 4) {
      const std::uint8_t* f = undecoded.data() + at;
      // The check is the low 16 bits of a CRC-32 over the two length bytes, stored little-endian.
      // It comes before the length is used to decide how much to wait for.
      if (tools::U16LE(f + 2) != static_cast<std::uint16_t>(tools::CRC32(std::span(f, 2)))) {
        return fail("auth_sha1_v4 decode data wrong crc32", false);
      }
      // The length is big-endian, while the checksums around it are little-endian. The lower bound
      // of 7 keeps the read at f + 5 inside the chunk.
      const std::size_t len = tools::U16BE(f);
      if (len < 7 || len > 8191) return fail("auth_sha1_v4 decode data wrong length", true);
      if (undecoded.size() - at < len) break;
      // Covers the chunk from its length field through padding and data, and leaves out the four
      // bytes of the sum itself.
      if (tools::Adler32(std::span(f, len - 4)) != tools::U32LE(f + len - 4)) {
        return fail("auth_sha1_v4 decode data wrong adler32", true);
      }
      const std::size_t start = f[4] == 0xFF ? std::size_t{tools::U16BE(f + 5)} + 4 : std::size_t{f[4]} + 4;
      // A padding field that points past the checksum leaves no data.
      if (start > len - 4) return fail("auth_sha1_v4 decode data wrong length", true);
      decoded.insert(decoded.end(), f + start, f + len - 4);
      at += len;
    }
    undecoded.erase(undecoded.begin(), undecoded.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  }

 private:
  // Layout: length (2), CRC-32 (4), padding field and padding, 12 bytes of time and connection
  // identity, the data, 10 bytes of HMAC-SHA1. The fixed parts make 29 bytes with a one-byte
  // padding field and 31 with the long one.
  void PackAuthData(Bytes& out, std::span<const std::uint8_t> data) {
    const std::size_t start = out.size();
    // The added 12 counts the identity bytes, so the padding range follows the size of all that
    // comes after the padding.
    const int r = Sha1V4RandLength(data.size() + 12);
    const std::size_t c = data.size() + static_cast<std::size_t>(r) + (r < 128 ? 29 : 31);
    tools::PutU16BE(out, static_cast<std::uint16_t>(c));
    // The salt and the key enter the CRC through this copy and are not sent; a receiver must know
    // the key to reproduce the value.
    Bytes crc_in(out.end() - 2, out.end());
    const auto salt = tools::AsBytes("auth_sha1_v4");
    crc_in.insert(crc_in.end(), salt.begin(), salt.end());
    crc_in.insert(crc_in.end(), base_->Key.begin(), base_->Key.end());
    tools::PutU32LE(out, tools::CRC32(crc_in));
    Sha1V4PackRand(out, r);
    auth_.PutAuthData(out);
    out.insert(out.end(), data.begin(), data.end());
    // Keyed with the connection's iv followed by the key, so the same header bytes get another MAC
    // on another connection.
    Bytes mac_key(iv_);
    mac_key.insert(mac_key.end(), base_->Key.begin(), base_->Key.end());
    const auto mac = tools::HmacSHA1(mac_key, std::span(out).subspan(start));
    out.insert(out.end(), mac.begin(), mac.begin() + 10);
  }

  // Nine bytes are the length (2), its CRC (2), a one-byte padding field and the Adler-32 (4);
  // long padding adds two. The Adler-32 has to be written last, as it sums everything from start
  // on.
  static void PackData(Bytes& out, std::span<const std::uint8_t> data) {
    const std::size_t start = out.size();
    const int r = Sha1V4RandLength(data.size());
    const std::size_t len = data.size() + static_cast<std::size_t>(r) + (r < 128 ? 9 : 11);
    tools::PutU16BE(out, static_cast<std::uint16_t>(len));
    tools::PutU16LE(out, static_cast<std::uint16_t>(tools::CRC32(std::span(out).subspan(start, 2))));
    Sha1V4PackRand(out, r);
    out.insert(out.end(), data.begin(), data.end());
    tools::PutU32LE(out, tools::Adler32(std::span(out).subspan(start)));
  }

  std::shared_ptr<const Base> base_;
  AuthSnapshot auth_;
  Bytes iv_;
  bool sent_header_ = false;
  bool raw_ = false;
};

class AuthSHA1V4 final : public Protocol {
 public:
  explicit AuthSHA1V4(const Base& base) : base_(std::make_shared<const Base>(base)) {}
  // Each stream takes a fresh snapshot of the connection identity, and the shared base stays alive
  // for as long as a codec holds it.
  common::net::ConnPtr StreamConn(common::net::ConnPtr c, std::span<const std::uint8_t> iv) override {
    return NewStreamConn(std::move(c), std::make_unique<AuthSHA1V4Codec>(base_, auth_.Next(), iv));
  }
  common::net::packet::EnhancePacketConnPtr PacketConn(common::net::packet::EnhancePacketConnPtr pc) override {
    return pc;
  }
  AuthData& Auth() { return auth_; }

 private:
  std::shared_ptr<const Base> base_;
  AuthData auth_;
};

}  // namespace

ProtocolPtr NewAuthSHA1V4(const Base& base) { return std::make_shared<AuthSHA1V4>(base); }

}  // namespace zentra::transport::ssr::protocol
