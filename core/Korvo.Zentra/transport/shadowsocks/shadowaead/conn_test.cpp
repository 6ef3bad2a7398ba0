// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/shadowsocks/shadowaead/conn.h"

#include <gtest/gtest.h>

#include <string>

#include "common/net/socket/loopback.h"
#include "common/utils/hex.h"

namespace zentra::transport::shadowsocks::shadowaead {
namespace {

namespace net = common::net;
using net::socket::RunTask;

Bytes Hex(std::string_view h) {
  auto s = common::utils::DecodeHex(h);
  return Bytes(s->begin(), s->end());
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The classic derivation of "kat-password" (MD5 chain), computed apart.
const Bytes kKey16 = Hex("d7dbbf5265604469850ce350b338ac68");
const Bytes kKey24 = Hex("d7dbbf5265604469850ce350b338ac68188a5fbb1a153bf8");
const Bytes kKey32 = Hex("d7dbbf5265604469850ce350b338ac68188a5fbb1a153bf8ac8ae0c761e2b94c");

// The request an ss-local client sent for CONNECT example.com:80 and the
// first bytes of its stream.
Bytes RequestPlain() {
  Bytes b{3, 11};
  for (char c : std::string_view("example.com")) b.push_back(static_cast<std::uint8_t>(c));
  b.push_back(0);
  b.push_back(80);
  const auto get = Str("GET / HTTP/1.0\r\n\r\n");
  b.insert(b.end(), get.begin(), get.end());
  return b;
}

struct Captured {
  const char* name;
  Result<CipherPtr> (*make)(std::span<const std::uint8_t>);
  const Bytes& key;
  const char* wire;
};

// What ss-local (shadowsocks-libev 3.3.5) sent with password "kat-password".
const Captured kCaptured[] = {
    {"aes-128-gcm", AESGCM, kKey16,
     "55df655ebcac3a9d32f01fef8cd57fe0d05ca34a6360fbadf5b3d2b25640863df3f59d9bd80ebe07d2a4833fb382ed362de6c170d3c28a5a68"
     "42f068f11862c8a999447bae1e7dbf7daab564b4e9c2720036ca3fcf834bd63239b7f26fc4a0395ef338e9ac5bfc3c956cf4d7281b8bb79c5e"
     "55d1bb"},
    {"aes-192-gcm", AESGCM, kKey24,
     "2ca78e73fbdaf5d49660e9d9a903b1cb1dd7378aaa4ad4e4ed543f12da36d7cc5eb3cd60140f1a01d097cded5c3a5e7638971423b4bf061753"
     "8a710c55c165464e2c4d820c3f4c609bd632e7bfffb2f7e59ee686c8fd6756af85db33b2ccd2ba6d69ba40660c7d57a215ff4d1836ca690951"
     "8e41ee6dadbf25c3aa956f"},
    {"aes-256-gcm", AESGCM, kKey32,
     "0c43447aef46ccb32c54a2af5f8a25bc7e65a813c2069fab009611ae38d9a21cf5181c70d745a545523843cead69813c92be08614aa80f248e"
     "85c06c0b45be426a010f95670576692909b95b3a48a488b46762b143dbfaf35e4415e3a65331db6cd6459989318c48dfbbc4a0c84b930621f7"
     "4eb9ac79c3f0259dd866bc285c2ec97c4190c1"},
    {"chacha20-ietf-poly1305", Chacha20Poly1305, kKey32,
     "2e3991cab379207f7ea2d9d903c7a084030cebdb6839d4dd9f1f2472c6d1e504c870c4b24b323c98fdb007b1e16505905d313b48b9cf8f59f5"
     "33d2b6159c918a001e6c1c195f6ea04a2e1a528374f3d3e322243ffdce5c7ab861d502e5492b7e5d00026f5e45f15ae73aad8a6526aca34ed1"
     "d258bcde3a1ab7ba3b39790e405fcb7d186e3e"},
    {"xchacha20-ietf-poly1305", XChacha20Poly1305, kKey32,
     "c5beba57d369e67ae6f045a4ffd366906013107c53f31ec53918f044ad1c2824253b30503905c6c238425508e362f56f3f6743883134b1c8c0"
     "a4d20d9710bc536da3376458c984f414cdb8f09e9edebfc119bdaa4b1f2f4f7f01b1aa143aadf446912c58c2a2c55c16790b89c174cc2d5dae"
     "a4f314eb8b5c97997ada4fc787ddaa30ef7f01"},
};

// Plays `wire` raw into a connection wrapped by `Conn`, read with views of
// the sizes in `views` in turn; gives what the wrapper read, and the error
// that ended it.
std::pair<Bytes, std::string> ReadThrough(const Bytes& wire, CipherPtr cipher, std::vector<std::size_t> views = {65536}) {
  Bytes got;
  std::string err;
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    auto& [a, b] = *pair;
    co_await a->Write(std::as_bytes(std::span(wire)));
    (void)a->CloseWrite();
    Conn c(std::move(b), cipher);
    for (std::size_t i = 0;; ++i) {
      std::vector<std::byte> buf(views[i % views.size()]);
      auto n = co_await c.Read(buf);
      if (!n) {
        err = n.error().Text();
        break;
      }
      for (std::size_t j = 0; j < *n; ++j) got.push_back(static_cast<std::uint8_t>(buf[j]));
    }
  });
  return {got, err};
}

// Writes each of `writes` through `Conn`; gives the raw bytes that went out.
Bytes WriteThrough(const std::vector<Bytes>& writes, CipherPtr cipher) {
  Bytes wire;
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    auto& [a, b] = *pair;
    {
      Conn c(std::move(a), cipher);
      for (const auto& w : writes) EXPECT_TRUE(co_await c.Write(std::as_bytes(std::span(w))));
    }
    std::byte buf[65536];
    for (;;) {
      auto n = co_await b->Read(buf);
      if (!n) break;
      for (std::size_t i = 0; i < *n; ++i) wire.push_back(static_cast<std::uint8_t>(buf[i]));
    }
  });
  return wire;
}

TEST(ShadowAEAD, HKDFSHA1MatchesRFC5869) {
  const Bytes ikm(11, 0x0b);
  Bytes salt, info;
  for (int i = 0; i < 13; ++i) salt.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0xf0; i < 0xfa; ++i) info.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(HKDFSHA1(ikm, salt, info, 42),
            Hex("085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"));
}

TEST(ShadowAEAD, OpensAndSealsWhatSsLocalSent) {
  for (const auto& k : kCaptured) {
    SCOPED_TRACE(k.name);
    auto cipher = k.make(k.key);
    ASSERT_TRUE(cipher);
    const Bytes wire = Hex(k.wire);
    auto [plain, err] = ReadThrough(wire, *cipher);
    EXPECT_EQ(plain, RequestPlain());
    EXPECT_EQ(err, "EOF");
    // Sealing the first length again gives the same bytes: the sealing side
    // agrees with the peer byte for byte, not only with our own opener.
    const std::size_t salt = (*cipher)->SaltSize();
    auto aead = (*cipher)->Encrypter(std::span(wire).first(salt));
    ASSERT_TRUE(aead);
    Bytes opened(2);
    std::uint8_t nonce[24] = {};
    ASSERT_TRUE((*aead)->Open(opened.data(), std::span(nonce, (*aead)->NonceSize()), std::span(wire).subspan(salt, 18)));
    Bytes sealed(18);
    ASSERT_TRUE((*aead)->Seal(sealed.data(), std::span(nonce, (*aead)->NonceSize()), opened));
    EXPECT_EQ(sealed, Bytes(wire.begin() + salt, wire.begin() + salt + 18));
  }
}

TEST(ShadowAEAD, SealsOneChunkAsPublishedCCM) {
  // Vectors from an independent AES-CCM implementation (12-byte nonce,
  // 16-byte tag): salt 00 01 02 ..., length 5 at nonce 0, "hello" at nonce 1.
  const std::pair<const Bytes*, const char*> cases[] = {
      {&kKey16, "b90ad92ce9b734083a1b73d5bb4679edb56ec5c649af67fc26c9549025279118b4a82f72c0cb1b"},
      {&kKey24, "71e2149ad3e973653b2d83c847e59433cc7620be56c866c1cf100a10aaa0b3359badefe9b56561"},
      {&kKey32, "080bdc42f8cc1df699817a22b125d7e79be403ef7186a9a6f446a4882b22d06e1a2f1dd3dc684b"},
  };
  for (const auto& [key, want] : cases) {
    auto cipher = AESCCM(*key);
    ASSERT_TRUE(cipher);
    Bytes salt;
    for (std::size_t i = 0; i < key->size(); ++i) salt.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ((*cipher)->SaltSize(), key->size());
    auto aead = (*cipher)->Encrypter(salt);
    ASSERT_TRUE(aead);
    std::uint8_t nonce[12] = {};
    Bytes out(18 + 5 + 16);
    const std::uint8_t len[] = {0, 5};
    ASSERT_TRUE((*aead)->Seal(out.data(), nonce, len));
    Increment(nonce);
    ASSERT_TRUE((*aead)->Seal(out.data() + 18, nonce, Str("hello")));
    EXPECT_EQ(out, Hex(want));
    // And the stream reader opens it.
    Bytes wire = salt;
    wire.insert(wire.end(), out.begin(), out.end());
    EXPECT_EQ(ReadThrough(wire, *cipher).first, Str("hello"));
  }
}

TEST(ShadowAEAD, KeyChecks) {
  EXPECT_EQ(Chacha20Poly1305(kKey16).error().Text(), "key size error: need 32 bytes");
  EXPECT_EQ(XChacha20Poly1305(kKey24).error().Text(), "key size error: need 32 bytes");
  EXPECT_EQ(AESGCM(Bytes(20)).error().Text(), "crypto/aes: invalid key size 20");
  EXPECT_EQ(AESCCM(Bytes(8)).error().Text(), "crypto/aes: invalid key size 8");
  EXPECT_EQ(Chacha8Poly1305(kKey16).error().Text(), "key size error: need 32 bytes");
  EXPECT_EQ((*Chacha8Poly1305(kKey32))->SaltSize(), 32u);
  EXPECT_EQ((*XChacha8Poly1305(kKey32))->SaltSize(), 32u);
  EXPECT_EQ((*AESGCM(kKey24))->SaltSize(), 24u);
}

TEST(ShadowAEAD, ChunkFraming) {
  auto cipher = *AESGCM(kKey16);
  const std::size_t salt = 16, over = 2 + 16 + 16;
  // 16383 bytes make one chunk, 16384 two (16383 and 1).
  EXPECT_EQ(WriteThrough({Bytes(16383, 'a')}, cipher).size(), salt + over + 16383);
  auto two = WriteThrough({Bytes(16384, 'b')}, cipher);
  EXPECT_EQ(two.size(), salt + 2 * over + 16384);
  auto [plain, err] = ReadThrough(two, cipher);
  EXPECT_EQ(plain, Bytes(16384, 'b'));
  // A reader with a small view gets a chunk over several reads.
  EXPECT_EQ(ReadThrough(two, cipher, {7}).first, Bytes(16384, 'b'));
  // An empty write sends a lone length part; the reader takes it for a zero chunk.
  auto zero = WriteThrough({Str("x"), {}}, cipher);
  EXPECT_EQ(zero.size(), salt + over + 1 + 18);
  auto [x, zerr] = ReadThrough(zero, cipher);
  EXPECT_EQ(x, Str("x"));
  EXPECT_EQ(zerr, "zero chunk");
  // A stream cut inside a chunk ends early; a tampered payload fails to open.
  auto cut = two;
  cut.resize(cut.size() - 5);
  EXPECT_EQ(ReadThrough(cut, cipher).second, "unexpected EOF");
  auto bad = two;
  bad[salt + 20] ^= 1;
  EXPECT_EQ(ReadThrough(bad, cipher).second, "cipher: message authentication failed");
}

TEST(ShadowAEAD, LargeWritesAndReadsKeepTheChunksAndTheBytes) {
  // Writes past the send room are sealed in a room of their own, reads past
  // the read-ahead room read into a larger one: the chunks and the bytes stay
  // what small writes and reads give, in every mix.
  auto cipher = *AESGCM(kKey16);
  std::vector<Bytes> writes{Bytes(70000), Bytes(5, 'b'), Bytes(300000), Bytes(100, 'c'), Bytes(65536)};
  for (auto& w : writes)
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::uint8_t>(i * 7 + w.size());
  Bytes all;
  std::size_t wire_size = 16;
  for (const auto& w : writes) {
    all.insert(all.end(), w.begin(), w.end());
    wire_size += w.size() + (w.size() + 16382) / 16383 * (2 + 16 + 16);
  }
  const auto wire = WriteThrough(writes, cipher);
  EXPECT_EQ(wire.size(), wire_size);
  const std::vector<std::vector<std::size_t>> views{{65536}, {300000}, {1000, 300000}, {300000, 7, 20000}};
  for (const auto& v : views) EXPECT_EQ(ReadThrough(wire, cipher, v).first, all) << v.size() << " views from " << v[0];
}

// Gathered writes seal what one write of the pieces laid end to end seals,
// chunk for chunk, whether a chunk spans a few pieces, more than it takes
// parts from (then it ends early) or empty ones, under the ciphers that seal
// in several updates and the one (CCM) that gathers first.
TEST(ShadowAEAD, GatheredWritesOpenAsTheirBytes) {
  struct Layout {
    std::vector<std::size_t> sizes;
    bool same_chunks;  // no chunk spans more than 16 pieces
  };
  const std::vector<Layout> layouts{
      {{8, 32768, 8, 32768, 8, 100}, true},
      {{0, 5000, 0, 0, 3}, true},
      {{8, 32768, 8, 32768, 8, 32768, 8, 32768, 8, 32768, 8, 32768, 8, 32768, 8, 32768}, true},
      {std::vector<std::size_t>(40, 1), false},
  };
  const std::pair<const char*, CipherPtr> ciphers[] = {
      {"aes-128-gcm", *AESGCM(kKey16)}, {"aes-128-ccm", *AESCCM(kKey16)}, {"chacha20", *Chacha20Poly1305(kKey32)}};
  for (const auto& [name, cipher] : ciphers) {
    for (const auto& l : layouts) {
      std::vector<Bytes> pieces;
      Bytes all;
      for (std::size_t size : l.sizes) {
        Bytes b(size);
        for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(all.size() + i * 13);
        all.insert(all.end(), b.begin(), b.end());
        pieces.push_back(std::move(b));
      }
      Bytes wire;
      RunTask([&](auto) -> Task<void> {
        auto pair = co_await net::socket::LoopbackPair();
        auto& [a, b] = *pair;
        {
          Conn c(std::move(a), cipher);
          std::vector<std::span<const std::byte>> spans;
          for (const auto& p : pieces) spans.push_back(std::as_bytes(std::span(p)));
          auto n = co_await c.WriteGather(spans);
          EXPECT_TRUE(n && *n == all.size());
        }
        std::byte buf[65536];
        for (;;) {
          auto n = co_await b->Read(buf);
          if (!n) break;
          for (std::size_t i = 0; i < *n; ++i) wire.push_back(static_cast<std::uint8_t>(buf[i]));
        }
      });
      EXPECT_EQ(ReadThrough(wire, cipher).first, all) << name << ", " << l.sizes.size() << " pieces";
      if (l.same_chunks) {
        EXPECT_EQ(wire.size(), WriteThrough({all}, cipher).size()) << name;
      }
    }
  }
}

TEST(ShadowAEAD, ReceivedLengthIsMaskedToTheChunkLimit) {
  // A length with the top bits set is taken modulo 0x4000, so no chunk ever
  // needs more than the fixed buffer.
  auto cipher = *AESGCM(kKey16);
  Bytes salt(16, 7);
  auto aead = *cipher->Encrypter(salt);
  std::uint8_t nonce[12] = {};
  Bytes wire = salt;
  wire.resize(16 + 18 + 5 + 16);
  const std::uint8_t len[] = {0xC0, 0x05};
  ASSERT_TRUE(aead->Seal(wire.data() + 16, nonce, len));
  Increment(nonce);
  ASSERT_TRUE(aead->Seal(wire.data() + 34, nonce, Str("abcde")));
  EXPECT_EQ(ReadThrough(wire, cipher).first, Str("abcde"));
}

TEST(ShadowAEAD, Datagrams) {
  auto cipher = *AESCCM(kKey16);
  // Independent vector: salt 00..0f, "hello" under the zero nonce.
  auto pkt = Hex("000102030405060708090a0b0c0d0e0fd16aef5eb7c6c3d7c815ccb037122c3db213a4c052");
  Bytes out(64);
  auto plain = Unpack(out, pkt, *cipher);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Bytes(plain->begin(), plain->end()), Str("hello"));

  Bytes buf(100);
  auto packed = Pack(buf, Str("round trip"), *cipher);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->size(), 16 + 10 + 16u);
  auto back = Unpack(out, *packed, *cipher);
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->begin(), back->end()), Str("round trip"));
  EXPECT_EQ(Pack(std::span(buf).first(41), Str("round trip"), *cipher).error().Text(), "short buffer");

  // Salt plus tag alone is an empty payload; one byte less is short.
  auto empty = Pack(buf, {}, *cipher);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(Unpack(out, *empty, *cipher)->empty());
  EXPECT_EQ(Unpack(out, empty->first(31), *cipher).error().Text(), "short packet");
  EXPECT_EQ(Unpack(out, empty->first(5), *cipher).error().Text(), "short packet");
}

}  // namespace
}  // namespace zentra::transport::shadowsocks::shadowaead
