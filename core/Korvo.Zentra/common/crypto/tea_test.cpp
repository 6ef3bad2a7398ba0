/*
 * Checks TEA against a fixed ciphertext at the default round count, then checks that a shorter
 * count changes the ciphertext and still decrypts to its input.
 */
#include "common/crypto/tea.h"

#include <gtest/gtest.h>

#include "common/crypto/crypto_testing.h"

namespace zentra::common::crypto {
namespace {

using cryptotest::Hex;
using cryptotest::ToHex;

// The all-zero vector of the TEA reference (32 cycles), as published with the
// algorithm's test values.
TEST(Tea, PublishedVector) {
  const auto key = Hex("00000000000000000000000000000000");
  Tea t(std::span<const std::uint8_t, 16>(key.data(), 16));
  std::uint8_t in[8] = {}, out[8], back[8];
  t.EncryptBlock(in, out);
  EXPECT_EQ(ToHex(out, 8), "41ea3a0a94baa940");
  t.DecryptBlock(out, back);
  EXPECT_EQ(ToHex(back, 8), "0000000000000000");
}

TEST(Tea, FewerRoundsRoundTripAndDiffer) {
  const auto key = Hex("000102030405060708090a0b0c0d0e0f");
  const auto span = std::span<const std::uint8_t, 16>(key.data(), 16);
  // A count of 16 means 8 loop passes, against 32 for the default.
  Tea full(span), short16(span, 16);
  const auto in = Hex("4142434445464748");
  std::uint8_t a[8], b[8], back[8];
  full.EncryptBlock(in.data(), a);
  short16.EncryptBlock(in.data(), b);
  // Shows that the count takes effect: if it were ignored, the round trip below would still pass.
  EXPECT_NE(ToHex(a, 8), ToHex(b, 8));
  short16.DecryptBlock(b, back);
  EXPECT_EQ(ToHex(back, 8), "4142434445464748");
}

}  // namespace
}  // namespace zentra::common::crypto
