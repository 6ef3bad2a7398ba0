/*
 * Holds each layer of Aez against known results, so a failure points to the part at fault: first
 * the hash alone, then the keyed stream, then full encryption. The vectors come as hex strings
 * from the included data and are decoded before use. The last test needs no vectors and checks the
 * Seal and Open form by round trip and by changed input.
 */
#include "common/crypto/aez.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/bytes.h"

namespace zentra::common::crypto {
namespace {

#include "common/crypto/testdata/aez_vectors.inc"

using zentra::testing::Hex;
using zentra::testing::Unhex;

TEST(Aez, HashVectors) {
  for (const auto& v : kAezHash) {
    std::vector<std::vector<std::uint8_t>> parts;
    for (const char* p : v.nonce_then_ad) parts.push_back(Unhex(p));
    // The first part is the nonce and the rest are the strings. These are spans into parts, which
    // must outlive ad and stay unchanged.
    Aez::Strings ad(parts.begin() + 1, parts.end());
    const Block16 h = Aez(Unhex(v.key)).Hash(parts[0], ad, static_cast<std::size_t>(v.tau_bits));
    EXPECT_EQ(Hex(h), v.result);
  }
}

TEST(Aez, PrfVectors) {
  for (const auto& v : kAezPrf) {
    Block16 delta;
    const auto d = Unhex(v.delta);
    std::copy(d.begin(), d.end(), delta.begin());
    EXPECT_EQ(Hex(Aez(Unhex(v.key)).Prf(delta, static_cast<std::size_t>(v.tau))), v.result);
  }
}

// Every message length from 0 to 33 bytes (the small-block and the wide-block
// paths and their edges) and longer ones, with and without expansion.
TEST(Aez, EncryptVectorsAndBack) {
  for (const auto& v : kAezEncrypt) {
    const auto nonce = Unhex(v.nonce), message = Unhex(v.message);
    std::vector<std::vector<std::uint8_t>> parts;
    for (const char* p : v.ad) parts.push_back(Unhex(p));
    const Aez::Strings ad(parts.begin(), parts.end());
    const Aez a(Unhex(v.key));
    const auto tau = static_cast<std::size_t>(v.tau);
    const auto sealed = a.Encrypt(nonce, ad, tau, message);
    EXPECT_EQ(Hex(sealed), v.result) << message.size() << " " << tau;
    const auto back = a.Decrypt(nonce, ad, tau, sealed);
    ASSERT_TRUE(back) << message.size();
    EXPECT_EQ(*back, message);
    // Without expansion there is no authenticator, so a changed ciphertext would decipher to other
    // bytes rather than be refused.
    if (tau != 0) {
      auto bad = sealed;
      bad[bad.size() / 2] ^= 4;
      EXPECT_FALSE(a.Decrypt(nonce, ad, tau, bad)) << message.size();
    }
  }
}

TEST(Aez, AeadFormRoundTripsAndRefusesChanges) {
  std::vector<std::uint8_t> key(48, 9), nonce(16, 3);
  const Aez a(key);
  const auto n = std::span<const std::uint8_t, 16>(nonce.data(), 16);
  // With 16 bytes added, size 0 takes the Prf path, 1 to 15 the Tiny one, and 16 is the smallest
  // for Core. Size 40 makes 56 bytes, leaving 24 over, so both of Core's left-over blocks are
  // used.
  for (const std::size_t size : {0, 1, 2, 15, 16, 17, 40, 1000}) {
    std::vector<std::uint8_t> plain(size, 0x5a), sealed(size + 16), back(size + 1);
    a.Seal(sealed.data(), n, {}, plain);
    ASSERT_TRUE(a.Open(back.data(), n, {}, sealed));
    back.resize(size);
    EXPECT_EQ(back, plain);
    // The change hits the first byte, far from the zeros at the end of the longer messages, yet
    // Open must still refuse.
    sealed[0] ^= 1;
    EXPECT_FALSE(a.Open(back.data(), n, {}, sealed));
  }
}

}  // namespace
}  // namespace zentra::common::crypto
