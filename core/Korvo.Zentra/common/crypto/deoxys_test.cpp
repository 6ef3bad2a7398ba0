/*
 * Checks DeoxysII against fixed sealed outputs and then round-trips each one. A single object
 * serves all cases, since the key and nonce stay the same and only the lengths vary. Each case
 * seals, compares the hex, opens, and finally opens a damaged copy that must be refused.
 */
#include "common/crypto/deoxys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/bytes.h"

namespace zentra::common::crypto {
namespace {

// Key 00..1f, nonce 20..2e, plaintext bytes 40.., associated data 80..; the
// sealed forms (ciphertext, then the tag) computed outside this code with
// @oasisprotocol/deoxysii 0.0.6 (npm), an implementation of Deoxys-II-256-128
// v1.43.
TEST(DeoxysII, KnownAnswers) {
  struct Case {
    std::size_t plain, aad;
    const char* sealed;
  };
  // The lengths cover empty input, a lone partial block, exact blocks, and full blocks with a
  // remainder, for both the message and the associated data.
  const Case cases[] = {
      {0, 0, "f7c5414208b90a9b8de6740ba2fe3ca3"},
      {0, 3, "063a10874257798bfb88fef57965b72c"},
      {1, 0, "05d659a02ac69ab8224e7b83cebf535de3"},
      {16, 0, "cb8cd8abe220db32dcfdb313263e9a7698b36205db0834c9482d04d123711ae7"},
      {17, 16, "7c215022c381ca7963a73f00abf266188493c1d3889be396a1de5e3067d1498417"},
      {32, 33, "e046a7468d837cb4897ef6c6e17ecd5764f7035e790213018d4e935be683e9d5a9e21c827dcf4dc27a67104c0216f34e"
       ""},
      {100, 7, "e81f1e94e5f7a827f30c0e691a91baaf9664bb6160847695058645c96b3f9215108fac74369c3a32bb65cff0b39aed13"
       "e270a4f75d3f8307fcf54e0648c9b9dc009c5991ba7e08e34865009a50c5f41b8a2a50229be8cd94d5fe1572e634420f711a257e02246de570abf64a31f287225d07ef08"},
  };
  std::vector<std::uint8_t> key(32), nonce(15);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 15; ++i) nonce[i] = static_cast<std::uint8_t>(0x20 + i);
  const auto n = std::span<const std::uint8_t, 15>(nonce.data(), 15);
  DeoxysII d(key);
  for (const auto& c : cases) {
    std::vector<std::uint8_t> plain(c.plain), aad(c.aad);
    for (std::size_t i = 0; i < c.plain; ++i) plain[i] = static_cast<std::uint8_t>(0x40 + i);
    for (std::size_t i = 0; i < c.aad; ++i) aad[i] = static_cast<std::uint8_t>(0x80 + i);
    std::vector<std::uint8_t> out(c.plain + 16);
    d.Seal(out.data(), n, aad, plain);
    EXPECT_EQ(zentra::testing::Hex(out), c.sealed) << c.plain << " " << c.aad;
    // The spare byte gives Open a real buffer even for an empty plaintext; the resize drops it
    // before the comparison.
    std::vector<std::uint8_t> back(c.plain + 1);
    ASSERT_TRUE(d.Open(back.data(), n, aad, out));
    back.resize(c.plain);
    EXPECT_EQ(back, plain);
    // The middle byte lands in different parts: with no plaintext it is index 8, inside the tag;
    // with 100 bytes it is index 58, in the ciphertext.
    out[out.size() / 2] ^= 0x10;
    EXPECT_FALSE(d.Open(back.data(), n, aad, out));
  }
}

}  // namespace
}  // namespace zentra::common::crypto
