#include "common/crypto/twofish.h"

#include <gtest/gtest.h>

#include "common/crypto/crypto_testing.h"

namespace zentra::common::crypto {
namespace {

using cryptotest::Hex;
using cryptotest::ToHex;

// Known answers of the Twofish submission: the first two entries of
// ECB_TBL.TXT for 128-bit keys, the first for 256-bit keys, and the worked
// examples of ECB_IVL.TXT for 192- and 256-bit keys.
TEST(Twofish, PublishedVectors) {
  struct Case {
    const char *key, *plain, *cipher;
  };
  const char* zero = "00000000000000000000000000000000";
  const Case cases[] = {
      {"00000000000000000000000000000000", zero, "9f589f5cf6122c32b6bfec2f2ae8c35a"},
      {"00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a", "d491db16e7b1c39e86cb086b789f5419"},
      {"0000000000000000000000000000000000000000000000000000000000000000", zero, "57ff739d4dc92c1bd7fc01700cc8216f"},
      {"0123456789abcdeffedcba98765432100011223344556677", zero, "cfd1d2e5a9be9cdf501f13b892bd2248"},
      {"0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff", zero, "37527be0052334b89f0cfccae87cfa20"},
  };
  for (const auto& c : cases) {
    const auto key = Hex(c.key);
    Twofish t(key);
    const auto in = Hex(c.plain);
    std::uint8_t out[16], back[16];
    t.EncryptBlock(in.data(), out);
    EXPECT_EQ(ToHex(out, 16), c.cipher) << c.key;
    t.DecryptBlock(out, back);
    EXPECT_EQ(ToHex(back, 16), c.plain);
  }
}

}  // namespace
}  // namespace zentra::common::crypto
