#include "common/crypto/ascon.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "testing/bytes.h"

namespace zentra::common::crypto {
namespace {

// The Ascon designers' known-answer files (LWC_AEAD_KAT_128_128, Ascon-128
// and Ascon-128a, v1.2): key and nonce 00..0f, plaintext empty, associated
// data empty (count 1) or the byte 00 (count 2).
TEST(Ascon, PublishedKnownAnswers) {
  std::vector<std::uint8_t> key(16), nonce(16);
  for (int i = 0; i < 16; ++i) key[i] = nonce[i] = static_cast<std::uint8_t>(i);
  const auto n = std::span<const std::uint8_t, 16>(nonce.data(), 16);
  struct Case {
    Ascon::Kind kind;
    std::size_t aad;
    const char* tag;
  };
  const Case cases[] = {
      {Ascon::Kind::k128, 0, "e355159f292911f794cb1432a0103a8a"},
      {Ascon::Kind::k128, 1, "944df887cd4901614c5dedbc42fc0da0"},
      {Ascon::Kind::k128a, 0, "7a834e6f09210957067b10fd831f0078"},
  };
  for (const auto& c : cases) {
    Ascon a(c.kind, key);
    const std::vector<std::uint8_t> aad(c.aad, 0);
    std::uint8_t out[16];
    a.Seal(out, n, aad, {});
    EXPECT_EQ(zentra::testing::Hex(out), c.tag);
    std::uint8_t none[1];
    EXPECT_TRUE(a.Open(none, n, aad, out));
  }
}

// Plaintexts and associated data that end inside or on a block boundary
// (8 bytes for Ascon-128, 16 for Ascon-128a) seal and open again; a changed
// byte fails.
TEST(Ascon, BlocksAndPartialBlocksRoundTrip) {
  ASSERT_GE(sodium_init(), 0);
  for (auto kind : {Ascon::Kind::k128, Ascon::Kind::k128a}) {
    std::vector<std::uint8_t> key(16), nonce(16);
    randombytes_buf(key.data(), 16);
    randombytes_buf(nonce.data(), 16);
    const auto n = std::span<const std::uint8_t, 16>(nonce.data(), 16);
    Ascon a(kind, key);
    for (std::size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 1000u}) {
      std::vector<std::uint8_t> plain(len), aad(len % 20);
      randombytes_buf(plain.data(), len);
      std::vector<std::uint8_t> out(len + 16), back(len);
      a.Seal(out.data(), n, aad, plain);
      ASSERT_TRUE(a.Open(back.data(), n, aad, out)) << len;
      EXPECT_EQ(back, plain) << len;
      out[len - 1] ^= 1;
      EXPECT_FALSE(a.Open(back.data(), n, aad, out)) << len;
    }
  }
}

}  // namespace
}  // namespace zentra::common::crypto
