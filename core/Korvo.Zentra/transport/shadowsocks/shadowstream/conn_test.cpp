// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/shadowsocks/shadowstream/conn.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

#include "common/net/socket/loopback.h"
#include "common/utils/hex.h"
#include "testing/write_sizes.h"

namespace zentra::transport::shadowsocks::shadowstream {
namespace {

namespace net = common::net;
using net::socket::RunTask;

// The result is used unchecked, so this is for well-formed hex literals only.
Bytes Hex(std::string_view h) {
  auto s = common::utils::DecodeHex(h);
  return Bytes(s->begin(), s->end());
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The classic derivation of "kat-password", computed apart.
const Bytes kKey16 = Hex("d7dbbf5265604469850ce350b338ac68");
// Each shorter key is the beginning of the longer ones.
const Bytes kKey24 = Hex("d7dbbf5265604469850ce350b338ac68188a5fbb1a153bf8");
const Bytes kKey32 = Hex("d7dbbf5265604469850ce350b338ac68188a5fbb1a153bf8ac8ae0c761e2b94c");

// The plain bytes that the recorded wires decipher to: address type 3 (a domain name), its length
// 11, the name, port 80 in big-endian order, then the HTTP request; 2 + 11 + 2 + 18 = 33 bytes in
// total.
Bytes RequestPlain() {
  Bytes b{3, 11};
  for (char c : std::string_view("example.com")) b.push_back(static_cast<std::uint8_t>(c));
  b.push_back(0);
  b.push_back(80);
  const auto get = Str("GET / HTTP/1.0\r\n\r\n");
  b.insert(b.end(), get.begin(), get.end());
  return b;
}

struct Kind {
  const char* name;
  Result<CipherPtr> (*make)(std::span<const std::uint8_t>);
  // A reference, so the key constants must be defined above the table, as they are.
  const Bytes& key;
  const char* wire;  // what ss-local sent for CONNECT example.com:80, empty when it lacks the cipher
};

// Each non-empty wire is the IV followed by the 33 request bytes; for rc4-md5 that makes 16 + 33 =
// 49 bytes, or 98 hex digits.
const Kind kKinds[] = {
    {"rc4-md5", RC4MD5, kKey16, "d1c64a4493102d550cdc51442dd3bec7bf4c1e830689ec05f20cfb0ab0121f809219a5e02fc21f8a5c72b4e69e369fe846"},
    {"aes-128-ctr", AESCTR, kKey16, "826199feb05d563ce90abb570490f84bd952c6270c1246642a2fdb89da7e42eb0a908cc4dd4982b1473cc4a43b560dec59"},
    {"aes-192-ctr", AESCTR, kKey24, "0a8f7275c5197c036a7388248707effcb5e22ce42c865e8434532ecb09d616fb81f9d809bf08e7338b1d1549bc4d068619"},
    {"aes-256-cfb", AESCFB, kKey32, "d3a572303a40d330def28b69140202935fd7b871a927262895a3e6524573ee59f6f07c1225abcb96ee4890ba3fd2e61ac3"},
    {"chacha20-ietf", Chacha20IETF, kKey32, "57d9fa54534c8d9a01c3a5dd97de15ae168ae00389b955fec7da25d64da7e5cdc9b0e61b15c54613cf1900a7f6"},
    {"chacha20", ChaCha20, kKey32, "a1f6681a6b2bd87a747c6861a90b025238418ec420a584154574497b2dccf1e4e5040b1f9c56573da3"},
    {"xchacha20", Xchacha20, kKey32, ""},
};

// Feeds `wire` to a Conn as if a peer had sent it, and returns the deciphered bytes with the text
// of the error that ended reading. The write is awaited before reading starts, so `wire` should
// stay small enough for the loopback to hold unread.
std::pair<Bytes, std::string> ReadThrough(const Bytes& wire, CipherPtr cipher) {
  Bytes got;
  std::string err;
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    auto& [a, b] = *pair;
    if (!wire.empty()) co_await a->Write(std::as_bytes(std::span(wire)));
    (void)a->CloseWrite();
    Conn c(std::move(b), cipher);
    std::byte buf[4096];
    for (;;) {
      auto n = co_await c.Read(buf);
      if (!n) {
        err = n.error().Text();
        break;
      }
      for (std::size_t i = 0; i < *n; ++i) got.push_back(static_cast<std::uint8_t>(buf[i]));
    }
  });
  return {got, err};
}

// Enciphering zeros yields the keystream itself. `pieces` sets how the input is split over calls
// on one Stream, which must not change the joined output.
Bytes KeyStream(const Cipher& c, const Bytes& iv, std::initializer_list<std::size_t> pieces, bool enc = true) {
  auto s = enc ? c.Encrypter(iv) : c.Decrypter(iv);
  Bytes out;
  for (std::size_t n : pieces) {
    Bytes zero(n);
    (*s)->XORKeyStream(zero.data(), zero);
    out.insert(out.end(), zero.begin(), zero.end());
  }
  return out;
}

// An ending of "EOF" shows that the closed connection was seen as a clean end, after the IV and
// the data.
TEST(ShadowStream, DeciphersWhatSsLocalSent) {
  for (const auto& k : kKinds) {
    if (*k.wire == '\0') continue;
    SCOPED_TRACE(k.name);
    auto cipher = k.make(k.key);
    ASSERT_TRUE(cipher);
    auto [plain, err] = ReadThrough(Hex(k.wire), *cipher);
    EXPECT_EQ(plain, RequestPlain());
    EXPECT_EQ(err, "EOF");
  }
}

TEST(ShadowStream, KeystreamsCarryAcrossCallsAndDirectionsAgree) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto c = *k.make(k.key);
    Bytes iv(c->IVSize());
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const auto whole = KeyStream(*c, iv, {1 + 63 + 65 + 130 + 200});
    // The cuts fall on and beside 64-byte block edges: after 1, 64, 129, 259 and 459 bytes.
    EXPECT_EQ(KeyStream(*c, iv, {1, 63, 65, 130, 200}), whole);
    // This split also adds up to 459, with edges hit exactly at 64 and 128 and a stop at 67
    // between them.
    EXPECT_EQ(KeyStream(*c, iv, {64, 3, 61, 331}), whole);
    // Every kind but CFB has one transform for both directions.
    if (std::string_view(k.name).find("cfb") == std::string_view::npos) {
      EXPECT_EQ(KeyStream(*c, iv, {459}, false), whole);
    }
  }
}

// The message is 48 bytes, or three blocks, and has to be longer than one. The first keystream
// block depends on the IV alone, so the wrong direction still gets those 16 bytes right; from the
// second block on, the feedback differs.
TEST(ShadowStream, CFBDeciphersOnlyWithItsDecrypter) {
  auto c = *AESCFB(kKey16);
  const Bytes iv(16, 9);
  Bytes msg = Str("a message longer than one block of sixteen bytes");
  Bytes enc(msg.size()), dec(msg.size()), wrong(msg.size());
  (*c->Encrypter(iv))->XORKeyStream(enc.data(), msg);
  (*c->Decrypter(iv))->XORKeyStream(dec.data(), enc);
  (*c->Encrypter(iv))->XORKeyStream(wrong.data(), enc);
  EXPECT_EQ(dec, msg);
  EXPECT_NE(wrong, msg);
}

TEST(ShadowStream, XChachaIsNotChachaWithTheSameTail) {
  // XChaCha20 takes a subkey from the first 16 IV bytes; plain ChaCha20 with
  // the last 8 bytes as its nonce gives another stream.
  Bytes xiv(24);
  for (std::size_t i = 0; i < 24; ++i) xiv[i] = static_cast<std::uint8_t>(i);
  // Bytes 16 to 23 of the long IV, used as the 8-byte nonce.
  const Bytes tail(xiv.begin() + 16, xiv.end());
  EXPECT_NE(KeyStream(**Xchacha20(kKey32), xiv, {64}), KeyStream(**ChaCha20(kKey32), tail, {64}));
  // Its blocks from the second on are those that XChaCha20-Poly1305 enciphers
  // with (whose sealing is checked against ss-local's bytes elsewhere).
  const Bytes msg(100, 0);
  Bytes sealed(msg.size() + 16);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, msg.data(), msg.size(), nullptr, 0, nullptr,
                                             xiv.data(), kKey32.data());
  // The AEAD spends block 0 on its Poly1305 key and enciphers from block 1, so the first 64 bytes
  // are skipped before comparing.
  const auto ks = KeyStream(**Xchacha20(kKey32), xiv, {64 + 100});
  EXPECT_EQ(Bytes(ks.begin() + 64, ks.end()), Bytes(sealed.begin(), sealed.begin() + 100));
}

// ChaCha20 variants insist on 32 bytes and AES reports its own error text, while RC4-MD5 hashes
// its key and so takes even 3 bytes.
TEST(ShadowStream, KeyChecks) {
  EXPECT_EQ(ChaCha20(kKey16).error().Text(), "key size error: need 32 bytes");
  EXPECT_EQ(Chacha20IETF(kKey24).error().Text(), "key size error: need 32 bytes");
  EXPECT_EQ(Xchacha20(Bytes(31)).error().Text(), "key size error: need 32 bytes");
  EXPECT_EQ(AESCTR(Bytes(15)).error().Text(), "crypto/aes: invalid key size 15");
  EXPECT_TRUE(RC4MD5(Bytes(3)));
}

TEST(ShadowStream, WriteSendsTheObtainedIVFirst) {
  auto cipher = *Chacha20IETF(kKey32);
  Bytes wire, iv;
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    auto& [a, b] = *pair;
    // Declared outside the inner block because the recorder refers to it until the Conn is gone.
    std::vector<std::size_t> sizes;
    {
      Conn c(std::make_unique<zentra::testing::WriteSizeRecorder>(std::move(a), sizes), cipher);
      auto first = c.ObtainWriteIV();
      // A second call must return the IV already drawn, since the peer will see only one.
      auto again = c.ObtainWriteIV();
      iv.assign(first->begin(), first->end());
      EXPECT_EQ(Bytes(again->begin(), again->end()), iv);
      const Bytes big(5000, 'z');
      EXPECT_EQ(*co_await c.Write(std::as_bytes(std::span(big))), 5000u);
    }
    // The IV alone, then pieces of at most 2048 bytes.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{12, 2048, 2048, 904}));
    std::byte buf[8192];
    for (;;) {
      auto n = co_await b->Read(buf);
      if (!n) break;
      for (std::size_t i = 0; i < *n; ++i) wire.push_back(static_cast<std::uint8_t>(buf[i]));
    }
  });
  ASSERT_EQ(wire.size(), 12u + 5000);
  // The raw stream must open with the very IV that was obtained before the write.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12), iv);
  EXPECT_EQ(ReadThrough(wire, cipher).first, Bytes(5000, 'z'));
}

// Ten bytes are fewer than the 16-byte IV. With no bytes at all the error would be a plain "EOF"
// instead.
TEST(ShadowStream, PeerEndingInsideItsIVDeliversNothing) {
  auto cipher = *AESCTR(kKey16);
  auto [plain, err] = ReadThrough(Bytes(10, 1), cipher);
  EXPECT_TRUE(plain.empty());
  EXPECT_EQ(err, "unexpected EOF");
}

TEST(ShadowStream, Datagrams) {
  auto cipher = *AESCTR(kKey16);
  Bytes buf(65536);
  // IV and payload fill the 65536 bytes exactly; one more payload byte, as in the next check, no
  // longer fits.
  EXPECT_TRUE(Pack(buf, Bytes(65536 - 16), *cipher));
  EXPECT_EQ(Pack(buf, Bytes(65536 - 15), *cipher).error().Text(), "short buffer");
  auto packed = Pack(buf, Str("datagram"), *cipher);
  ASSERT_TRUE(packed);
  auto payload = UnpackInplace(*packed, *cipher);
  ASSERT_TRUE(payload);
  EXPECT_EQ(Bytes(payload->begin(), payload->end()), Str("datagram"));
  Bytes only_iv(16);
  // Sixteen bytes are an IV with nothing behind it, which is allowed; fifteen cannot hold the IV.
  EXPECT_TRUE(UnpackInplace(only_iv, *cipher)->empty());
  EXPECT_EQ(UnpackInplace(std::span(only_iv).first(15), *cipher).error().Text(), "short packet");
}

}  // namespace
}  // namespace zentra::transport::shadowsocks::shadowstream
