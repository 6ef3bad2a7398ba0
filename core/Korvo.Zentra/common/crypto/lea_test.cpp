/*
 * Tests the LEA block cipher, the generic GCM mode and GHASH separately, then LEA-GCM as a whole.
 * The cipher is held to fixed vectors, the mode to OpenSSL's own AES-GCM with the same key and
 * nonce, and GHASH to a plain multiplication. The last test needs no outside reference: it seals,
 * opens and then changes the associated data.
 */
#include "common/crypto/lea.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/crypto/ghash.h"
#include "testing/bytes.h"

namespace zentra::common::crypto {
namespace {

using zentra::testing::Hex;
using zentra::testing::Unhex;

// The test vectors printed in KS X 3246 (LEA), one per key size.
TEST(Lea, StandardVectors) {
  struct Case {
    const char *key, *plain, *cipher;
  };
  const Case cases[] = {
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "101112131415161718191a1b1c1d1e1f", "9fc84e3528c6c6185532c7a704648bfd"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a59687", "202122232425262728292a2b2c2d2e2f",
       "6fb95e325aad1b878cdcf5357674c6f2"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f", "303132333435363738393a3b3c3d3e3f",
       "d651aff647b189c13a8900ca27f9e197"},
  };
  for (const auto& c : cases) {
    const auto key = Unhex(c.key), plain = Unhex(c.plain);
    std::uint8_t out[16];
    Lea(key).Encrypt(plain.data(), out);
    EXPECT_EQ(Hex(std::span<const std::uint8_t>(out, 16)), c.cipher) << key.size();
  }
}

// The GCM mode over AES-128 gives what OpenSSL's AES-128-GCM gives, so the
// mode is right whatever block cipher is under it.
TEST(GcmMode, MatchesOpenSslOverAes) {
  std::vector<std::uint8_t> key(16), nonce(12);
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
  for (int i = 0; i < 12; ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  // One ECB context serves as the bare AES block function for the whole loop. The lambda below
  // borrows the pointer, so the context is freed only after the last use of gcm.
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(ecb, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ecb, 0);
  GcmMode gcm([ecb](const std::uint8_t in[16], std::uint8_t out[16]) {
    int n = 0;
    EVP_EncryptUpdate(ecb, out, &n, in, 16);
  });
  const auto n = std::span<const std::uint8_t, 12>(nonce.data(), 12);
  // Pairs of plaintext and associated data lengths. They cover both empty, each one alone, whole
  // blocks, and tails such as 33 bytes, which is two blocks and one byte.
  for (const auto& [plen, alen] : {std::pair{0, 0}, {1, 0}, {0, 5}, {16, 16}, {33, 17}, {100, 3}}) {
    std::vector<std::uint8_t> plain(plen), aad(alen);
    for (int i = 0; i < plen; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    for (int i = 0; i < alen; ++i) aad[i] = static_cast<std::uint8_t>(0x80 + i);
    std::vector<std::uint8_t> ours(plen + 16), theirs(plen + 16);
    gcm.Seal(ours.data(), n, aad, plain);

    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()), 1);
    // A null output pointer tells OpenSSL that the input is associated data, which has to go in
    // before the plaintext.
    if (alen) EVP_EncryptUpdate(c, nullptr, &len, aad.data(), alen);
    if (plen) EVP_EncryptUpdate(c, theirs.data(), &len, plain.data(), plen);
    EVP_EncryptFinal_ex(c, theirs.data() + plen, &len);
    // The tag exists only after the final call, and is placed behind the ciphertext to match the
    // layout of Seal.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, theirs.data() + plen);
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(Hex(ours), Hex(theirs)) << plen << " " << alen;

    // The extra byte keeps the buffer non-empty when plen is 0; it is cut off before the
    // comparison.
    std::vector<std::uint8_t> back(plen + 1);
    ASSERT_TRUE(gcm.Open(back.data(), n, aad, ours));
    back.resize(plen);
    EXPECT_EQ(back, plain);
    // Flips a ciphertext bit, or a tag bit when the plaintext is empty.
    ours[0] ^= 1;
    EXPECT_FALSE(gcm.Open(back.data(), n, aad, ours));
  }
  EVP_CIPHER_CTX_free(ecb);
}

// The table-driven GHASH gives the bitwise product, block after block.
TEST(Ghash, TableMatchesBitwiseProduct) {
  GhashBlock h, y{};
  for (int i = 0; i < 16; ++i) h[i] = static_cast<std::uint8_t>(0x9d * i + 0x31);
  Ghash g(h);
  // y follows the definition step by step, XOR in the block and multiply by h. Sum is read after
  // each block, so it must leave the running state usable, and a mismatch names the first round
  // that differs.
  for (int round = 0; round < 64; ++round) {
    GhashBlock x;
    for (int i = 0; i < 16; ++i) x[i] = static_cast<std::uint8_t>(round * 37 + i * 11 + (round >> 2));
    g.Update(x);
    for (int i = 0; i < 16; ++i) y[i] ^= x[i];
    y = GhashMul(y, h);
    ASSERT_EQ(Hex(g.Sum()), Hex(y)) << round;
  }
}

TEST(LeaGcm, SealsAndOpensForEveryKeySize) {
  for (const std::size_t size : {16, 24, 32}) {
    std::vector<std::uint8_t> key(size, 0x42), nonce(12, 7), plain(50, 0x61), aad(9, 1);
    LeaGcm g(key);
    const auto n = std::span<const std::uint8_t, 12>(nonce.data(), 12);
    std::vector<std::uint8_t> sealed(plain.size() + 16), back(plain.size());
    g.Seal(sealed.data(), n, aad, plain);
    EXPECT_NE(std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 50), plain);
    ASSERT_TRUE(g.Open(back.data(), n, aad, sealed));
    EXPECT_EQ(back, plain);
    // The ciphertext and tag stay as they were, so this failure shows that the tag covers the
    // associated data.
    aad[0] ^= 1;
    EXPECT_FALSE(g.Open(back.data(), n, aad, sealed));
  }
}

}  // namespace
}  // namespace zentra::common::crypto
