/*
 * Checks the AES round and both AEGIS kinds from three sides. The hardware and portable rounds are
 * compared on random blocks, the ciphers are held against fixed published results, and random
 * messages of awkward lengths are sealed and opened again. The fixed vectors pin the exact output,
 * while the round trips only show that Seal and Open agree with each other.
 */
#include "common/crypto/aegis.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "common/crypto/aes_round.h"

#include "testing/bytes.h"

namespace zentra::common::crypto {
namespace {


TEST(AesRound, PortableMatchesTheProcessor) {
  // Without AES instructions AesRound is itself the portable form, and the comparison would prove
  // nothing.
  if (!AesRoundHasHardware()) GTEST_SKIP() << "no AES instructions here";
  // libsodium wants sodium_init before its random generator is used; it returns 1 when already
  // initialised, hence the test for at least 0.
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 200; ++i) {
    Block16 in, rk;
    randombytes_buf(in.data(), 16);
    randombytes_buf(rk.data(), 16);
    EXPECT_EQ(AesRound(in, rk), AesRoundPortable(in, rk));
  }
}

// The test vectors of the AEGIS specification (draft-irtf-cfrg-aegis-aead,
// appendix "Test Vectors"), 128-bit tags.
TEST(Aegis, SpecificationVectors) {
  struct Case {
    Aegis::Kind kind;
    const char *key, *nonce, *ad, *msg, *ct, *tag;
  };
  const std::string k128 = "10010000000000000000000000000000", n128 = "10000200000000000000000000000000";
  const std::string k256 = k128 + "00000000000000000000000000000000", n256 = n128 + "00000000000000000000000000000000";
  const Case cases[] = {
      {Aegis::Kind::k128L, k128.c_str(), n128.c_str(), "", "00000000000000000000000000000000",
       "c1c0e58bd913006feba00f4b3cc3594e", "abe0ece80c24868a226a35d16bdae37a"},
      {Aegis::Kind::k128L, k128.c_str(), n128.c_str(), "", "", "", "c2b879a67def9d74e6c14f708bbcc9b4"},
      {Aegis::Kind::k128L, k128.c_str(), n128.c_str(), "0001020304050607",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "79d94593d8c2119d7e8fd9b8fc77845c5c077a05b2528b6ac54b563aed8efe84", "cc6f3372f6aa1bb82388d695c3962d9a"},
      {Aegis::Kind::k256, k256.c_str(), n256.c_str(), "", "00000000000000000000000000000000",
       "754fc3d8c973246dcc6d741412a4b236", "3fe91994768b332ed7f570a19ec5896e"},
      {Aegis::Kind::k256, k256.c_str(), n256.c_str(), "", "", "", "e3def978a0f054afd1e761d7553afba3"},
      {Aegis::Kind::k256, k256.c_str(), n256.c_str(), "0001020304050607",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "f373079ed84b2709faee373584585d60accd191db310ef5d8b11833df9dec711", "8d86f91ee606e9ff26a01b64ccbdd91d"},
  };
  for (const auto& c : cases) {
    Aegis a(c.kind, zentra::testing::Unhex(c.key));
    const auto nonce = zentra::testing::Unhex(c.nonce), ad = zentra::testing::Unhex(c.ad), msg = zentra::testing::Unhex(c.msg);
    std::vector<std::uint8_t> out(msg.size() + 16);
    a.Seal(out.data(), nonce, ad, msg);
    // Seal appends the tag to the ciphertext, so the expected text is the two joined.
    EXPECT_EQ(zentra::testing::Hex(out), std::string(c.ct) + c.tag);
    // The spare byte gives data() real storage even for a message of no bytes; the resize below
    // drops it before comparing.
    std::vector<std::uint8_t> back(msg.size() + 1);
    ASSERT_TRUE(a.Open(back.data(), nonce, ad, out));
    back.resize(msg.size());
    EXPECT_EQ(back, msg);
    // The last byte belongs to the tag, so this flips one tag bit and leaves the ciphertext as it
    // was.
    out.back() ^= 1;
    EXPECT_FALSE(a.Open(back.data(), nonce, ad, out));
  }
}

// Lengths that end inside a block seal and open again, both kinds.
TEST(Aegis, PartialBlocksRoundTrip) {
  ASSERT_GE(sodium_init(), 0);
  for (auto kind : {Aegis::Kind::k128L, Aegis::Kind::k256}) {
    // Both kinds get 32 bytes of key and nonce, of which k128L reads the first 16. The 13 bytes of
    // associated data end inside a block at either rate.
    std::vector<std::uint8_t> key(32), nonce(32), ad(13);
    randombytes_buf(key.data(), key.size());
    randombytes_buf(nonce.data(), nonce.size());
    Aegis a(kind, key);
    // The lengths fall on different sides of the two rates: 17 is a single partial block at rate
    // 32 but a full block and one byte at rate 16, while 100 leaves 4 bytes over at both.
    for (std::size_t n : {1u, 15u, 17u, 31u, 33u, 100u}) {
      std::vector<std::uint8_t> msg(n);
      randombytes_buf(msg.data(), n);
      std::vector<std::uint8_t> out(n + 16), back(n);
      a.Seal(out.data(), nonce, ad, msg);
      ASSERT_TRUE(a.Open(back.data(), nonce, ad, out)) << n;
      EXPECT_EQ(back, msg) << n;
    }
  }
}

}  // namespace
}  // namespace zentra::common::crypto
