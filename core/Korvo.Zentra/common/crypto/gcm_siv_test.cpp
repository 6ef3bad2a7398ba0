/*
 * Runs AesGcmSiv over published vectors given as hex. Each case builds its own object from its
 * key, compares the sealed bytes, opens them again, and then expects a changed message to be
 * refused. Both key sizes are exercised.
 */
#include "common/crypto/gcm_siv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/bytes.h"

namespace zentra::common::crypto {
namespace {


// RFC 8452 appendix C (C.1 and C.2 cases, and the 16-byte-key example of
// C.3); the values were also reproduced with python3's cryptography
// AESGCMSIV.
TEST(AesGcmSiv, Rfc8452Vectors) {
  struct Case {
    const char *key, *nonce, *aad, *plain, *sealed;
  };
  // The sealed column is the ciphertext followed by the 16-byte tag, so with an empty plaintext it
  // is the tag alone. The cases mix messages shorter than a block with ones of several blocks,
  // with and without associated data.
  const Case cases[] = {
      {"01000000000000000000000000000000", "030000000000000000000000", "", "", "dc20e2d83f25705bb49e439eca56de25"},
      {"01000000000000000000000000000000", "030000000000000000000000", "", "0100000000000000",
       "b5d839330ac7b786578782fff6013b815b287c22493a364c"},
      {"01000000000000000000000000000000", "030000000000000000000000", "01", "0200000000000000",
       "1e6daba35669f4273b0a1a2560969cdf790d99759abd1508"},
      {"01000000000000000000000000000000", "030000000000000000000000", "010000000000000000000000",
       "02000000000000000000000000000000030000000000000000000000000000000400000000000000",
       "124d899ad6b9037a368f093a11959b92231731f451b5a10427256f32c9baf2b6b21f22eeb74e75ae7d2f9b228a7604d2eac4d36e0714"
       "8cee"},
      {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "",
       "0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
      {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "01",
       "020000000000000000000000000000000300000000000000000000000000000004000000000000000000000000000000",
       "c67a1f0f567a5198aa1fcc8e3f21314336f7f51ca8b1af61feac35a86416fa47fbca3b5f749cdf564527f2314f42fe2503332742b228"
       "c647173616cfd44c54eb"},
      {"ee8e1ed9ff2540ae8f2ba9f50bc2f27c", "752abad3e0afb5f434dc4310", "6578616d706c65", "48656c6c6f20776f726c64",
       "5d349ead175ef6b1def6fd4fbcdeb7e4793f4a1d7e4faa70100af1"},
  };
  for (const auto& c : cases) {
    const auto key = zentra::testing::Unhex(c.key), nonce = zentra::testing::Unhex(c.nonce), aad = zentra::testing::Unhex(c.aad), plain = zentra::testing::Unhex(c.plain);
    AesGcmSiv a(key);
    // Seal and Open take a span of fixed size 12, which a vector does not convert to by itself;
    // each nonce in the table must therefore have 12 bytes.
    const auto n = std::span<const std::uint8_t, 12>(nonce.data(), 12);
    std::vector<std::uint8_t> out(plain.size() + 16);
    a.Seal(out.data(), n, aad, plain);
    EXPECT_EQ(zentra::testing::Hex(out), c.sealed) << c.plain;
    // One byte too many, so that data() points to real storage when the plaintext is empty; it is
    // cut off before comparing.
    std::vector<std::uint8_t> back(plain.size() + 1);
    ASSERT_TRUE(a.Open(back.data(), n, aad, out));
    back.resize(plain.size());
    EXPECT_EQ(back, plain);
    // Byte 0 is ciphertext when there is a plaintext and the first tag byte when there is none, so
    // both kinds of damage are tried.
    out[0] ^= 1;
    EXPECT_FALSE(a.Open(back.data(), n, aad, out));
  }
}

}  // namespace
}  // namespace zentra::common::crypto
