/*
 * Checks the ChaCha code from the bottom up: single key stream blocks, then the AEAD against fixed
 * vectors, then random inputs against libsodium. Since libsodium's forms run 20 rounds, the
 * 8-round results rest on fixed vectors and on the comparison at 20 rounds, which goes through the
 * same functions. The last test rebuilds the 24-byte-nonce form by hand from HChacha and
 * ChachaPoly1305.
 */
#include "common/crypto/chacha.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "testing/bytes.h"

namespace zentra::common::crypto {
namespace {

// A view, not a copy: the vector must outlive it and hold at least N bytes. A longer one is fine,
// and only its first N bytes are seen.
template <std::size_t N>
std::span<const std::uint8_t, N> Fixed(const std::vector<std::uint8_t>& v) {
  return std::span<const std::uint8_t, N>(v.data(), N);
}

// Counts up from `from`, wrapping after 0xff; Seq(32, 0x80) gives 80..9f.
std::vector<std::uint8_t> Seq(std::size_t n, std::uint8_t from) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
  return v;
}

// 114 bytes, so encryption covers one full 64-byte block and a partial one of 50, and the Poly1305
// padding is needed as well.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

// Key stream blocks. Sources: RFC 8439 section 2.3.2 (20 rounds);
// draft-strombergson-chacha-test-vectors TC1 (zero key and nonce, 8 and 20
// rounds); the last one computed with @noble/ciphers 2.4.0 (npm).
TEST(Chacha, PublishedKeyStreamBlocks) {
  struct Case {
    int rounds;
    std::vector<std::uint8_t> key, nonce;
    std::uint32_t counter;
    const char* block;
  };
  // The last case has the key and nonce of the AEAD test below at counter 0, so its first 32 bytes
  // are the one-time key behind the 8-round tag there. If both tests fail, look at the block
  // first.
  const Case cases[] = {
      {20, Seq(32, 0), zentra::testing::Unhex("000000090000004a00000000"), 1,
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de164e"
       "b9cbd083e8a2503c4e"},
      {20, std::vector<std::uint8_t>(32), std::vector<std::uint8_t>(12), 0,
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a1"
       "1cc387b669b2ee6586"},
      {8, std::vector<std::uint8_t>(32), std::vector<std::uint8_t>(12), 0,
       "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e984ce172b9216f419f445367456d5619314a42a3da86b0"
       "01387bfdb80e0cfe42"},
      {8, Seq(32, 0x80), zentra::testing::Unhex("070000004041424344454647"), 0,
       "972ac6612588d7031b47ce6b56f075df3fdedfcd7855416d64fd68ed67f124599b63817abbb6f4fb96fdfd731c20d443261dfd6eb0dd8e"
       "92a4a79fb21ae48fcb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zentra::testing::Hex(ChachaBlock(c.rounds, Fixed<32>(c.key), Fixed<12>(c.nonce), c.counter)), c.block) << c.rounds;
  }
}

// RFC 8439 section 2.8.2 with 20 rounds; the same inputs with 8 rounds
// computed with @noble/ciphers 2.4.0 (its RFC 8439 construction over ChaCha8).
TEST(Chacha, Poly1305AeadVectors) {
  const auto key = Seq(32, 0x80);
  const auto nonce = zentra::testing::Unhex("070000004041424344454647");
  const auto aad = zentra::testing::Unhex("50515253c0c1c2c3c4c5c6c7");
  const std::vector<std::uint8_t> plain(kSunscreen.begin(), kSunscreen.end());
  // Key, nonce, associated data and plaintext are shared, so the two cases differ in the round
  // count alone.
  struct Case {
    int rounds;
    const char* sealed;
  };
  const Case cases[] = {
      {20,
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
       "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
       "c64b61161ae10b594f09e26a7e902ecbd0600691"},
      {8,
       "92a6d1239f63d2f562bd5901d90df4fc53f63a1ec5201aa80648198a6436f71726d646a496ea4c0dfa2ccfc994770e46e304829d1ad764"
       "90db4c27235cc6ebbf25003fd30da6c4b76b7a90a947226c0122e9092fc556115ff72eac3f4970c239bceeb55d3f61d8520c109131d5a7"
       "a1510864cae943b1d1d6ecfd13efbe36c2e356e0"},
  };
  for (const auto& c : cases) {
    ChachaPoly1305 aead(c.rounds, Fixed<32>(key));
    std::vector<std::uint8_t> out(plain.size() + 16);
    aead.Seal(out.data(), Fixed<12>(nonce), aad, plain);
    EXPECT_EQ(zentra::testing::Hex(out), c.sealed) << c.rounds;
    std::vector<std::uint8_t> back(plain.size());
    ASSERT_TRUE(aead.Open(back.data(), Fixed<12>(nonce), aad, out));
    EXPECT_EQ(back, plain);
    // Any flipped bit, in the body or the tag, fails.
    for (std::size_t at : {std::size_t{0}, out.size() - 1}) {
      // Works on a copy, so each position is tried alone and `out` stays valid for the check after
      // the loop.
      auto bad = out;
      bad[at] ^= 1;
      EXPECT_FALSE(aead.Open(back.data(), Fixed<12>(nonce), aad, bad));
    }
    // The ciphertext is intact here; dropping the associated data alone has to break the tag.
    EXPECT_FALSE(aead.Open(back.data(), Fixed<12>(nonce), {}, out));
  }
  // Sealing in place gives the same bytes.
  ChachaPoly1305 aead(8, Fixed<32>(key));
  std::vector<std::uint8_t> buf(plain);
  // Makes room for the tag before any pointer is taken, as growing the vector may move its
  // storage.
  buf.resize(plain.size() + 16);
  aead.Seal(buf.data(), Fixed<12>(nonce), aad, std::span(buf.data(), plain.size()));
  // Index 1 is the 8-round case, matching the round count of `aead`.
  EXPECT_EQ(zentra::testing::Hex(buf), cases[1].sealed);
}

// The 20-round forms against libsodium over many lengths: the same code runs
// with 8 rounds.
TEST(Chacha, TwentyRoundsAgreeWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  // One 24-byte nonce serves both forms: the short one reads its first 12 bytes, the X form all of
  // it. The 19 bytes of associated data are no multiple of 16, so their padding is exercised too.
  std::vector<std::uint8_t> key(32), nonce(24), aad(19);
  randombytes_buf(key.data(), key.size());
  randombytes_buf(nonce.data(), nonce.size());
  randombytes_buf(aad.data(), aad.size());
  // The lengths sit on and beside the 16-byte Poly1305 and 64-byte ChaCha block edges, with 0 for
  // a message that is nothing but a tag.
  for (std::size_t n : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 1000u, 4096u}) {
    std::vector<std::uint8_t> plain(n);
    randombytes_buf(plain.data(), plain.size());
    std::vector<std::uint8_t> ours(n + 16), theirs(n + 16);
    unsigned long long len = 0;
    ChachaPoly1305(20, Fixed<32>(key)).Seal(ours.data(), Fixed<12>(nonce), aad, plain);
    // The null argument is the secret nonce, which this construction doesn't use.
    crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &len, plain.data(), n, aad.data(), aad.size(), nullptr,
                                              nonce.data(), key.data());
    EXPECT_EQ(ours, theirs) << n;
    // Both buffers are reused; the X form has the same sealed length, n + 16, so it overwrites
    // them completely.
    XChachaPoly1305(20, Fixed<32>(key)).Seal(ours.data(), Fixed<24>(nonce), aad, plain);
    crypto_aead_xchacha20poly1305_ietf_encrypt(theirs.data(), &len, plain.data(), n, aad.data(), aad.size(), nullptr,
                                               nonce.data(), key.data());
    EXPECT_EQ(ours, theirs) << n;
  }
  std::uint8_t sub[32];
  // A null constant selects the standard ChaCha constants, the ones ChInit sets.
  crypto_core_hchacha20(sub, nonce.data(), key.data(), nullptr);
  EXPECT_EQ(zentra::testing::Hex(HChacha(20, Fixed<32>(key), Fixed<16>(nonce))), zentra::testing::Hex(sub));
}

// XChaCha8-Poly1305: HChaCha20 subkey, then ChaCha8-Poly1305 under it.
TEST(Chacha, XChacha8IsChacha8UnderTheHChachaSubkey) {
  const auto key = Seq(32, 1);
  const auto nonce = Seq(24, 0x30);
  const std::vector<std::uint8_t> plain(kSunscreen.begin(), kSunscreen.end());
  std::vector<std::uint8_t> x(plain.size() + 16), direct(plain.size() + 16);
  XChachaPoly1305(8, Fixed<32>(key)).Seal(x.data(), Fixed<24>(nonce), {}, plain);
  // 20 rounds here although the AEAD runs 8, because the X form fixes the round count of its
  // subkey step.
  const auto sub = HChacha(20, Fixed<32>(key), Fixed<16>(nonce));
  // Starts as zeros, so copying the last 8 nonce bytes to offset 4 leaves the four leading zeros
  // the X form expects.
  std::vector<std::uint8_t> n12(12);
  std::copy(nonce.begin() + 16, nonce.end(), n12.begin() + 4);
  ChachaPoly1305(8, sub).Seal(direct.data(), Fixed<12>(n12), {}, plain);
  EXPECT_EQ(x, direct);
  std::vector<std::uint8_t> back(plain.size());
  EXPECT_TRUE(XChachaPoly1305(8, Fixed<32>(key)).Open(back.data(), Fixed<24>(nonce), {}, x));
  EXPECT_EQ(back, plain);
  // Both objects derive the same subkey, so the mismatch comes from the inner round count alone,
  // which changes the one-time key and with it the tag.
  EXPECT_FALSE(XChachaPoly1305(20, Fixed<32>(key)).Open(back.data(), Fixed<24>(nonce), {}, x));
}

}  // namespace
}  // namespace zentra::common::crypto
