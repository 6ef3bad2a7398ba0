/*
 * Checks XTEA in both directions against six fixed vectors under two keys: each plaintext must
 * encrypt to the listed ciphertext, and the result must decrypt to the plaintext again.
 */
#include "common/crypto/xtea.h"

#include <gtest/gtest.h>

#include "common/crypto/crypto_testing.h"

namespace zentra::common::crypto {
namespace {

using cryptotest::Hex;
using cryptotest::ToHex;

// Published XTEA vectors (key, plaintext, ciphertext), 32 cycles.
TEST(Xtea, PublishedVectors) {
  struct Case {
    const char *key, *plain, *cipher;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "4142434445464748", "497df3d072612cb5"},
      {"000102030405060708090a0b0c0d0e0f", "4141414141414141", "e78f2d13744341d8"},
      {"000102030405060708090a0b0c0d0e0f", "5a5b6e278948d77f", "4141414141414141"},
      {"00000000000000000000000000000000", "4142434445464748", "a0390589f8b8efa5"},
      {"00000000000000000000000000000000", "4141414141414141", "ed23375a821a8c2d"},
      {"00000000000000000000000000000000", "70e1225d6e4e7655", "4141414141414141"},
  };
  for (const auto& c : cases) {
    const auto key = Hex(c.key);
    Xtea x(std::span<const std::uint8_t, 16>(key.data(), 16));
    const auto in = Hex(c.plain);
    std::uint8_t out[8], back[8];
    x.EncryptBlock(in.data(), out);
    // Prints the plaintext as well as the key, since three cases share each key.
    EXPECT_EQ(ToHex(out, 8), c.cipher) << c.key << " " << c.plain;
    // Decrypts the block just computed, not the listed ciphertext. After a failed comparison
    // above, this still shows whether the two directions undo each other.
    x.DecryptBlock(out, back);
    EXPECT_EQ(ToHex(back, 8), c.plain);
  }
}

}  // namespace
}  // namespace zentra::common::crypto
