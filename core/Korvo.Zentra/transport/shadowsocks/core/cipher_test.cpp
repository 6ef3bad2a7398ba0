/*
 * Checks the key derivation against fixed digests, and the name lookup against a table of names,
 * raw key lengths and expected error texts.
 */
#include "transport/shadowsocks/core/cipher.h"

#include <gtest/gtest.h>

#include "common/utils/hex.h"

namespace zentra::transport::shadowsocks::core {
namespace {

// Dereferences the decoded result unchecked, so it is meant for valid hex literals only.
Bytes Hex(std::string_view h) {
  auto s = common::utils::DecodeHex(h);
  return Bytes(s->begin(), s->end());
}

TEST(ShadowsocksCore, KdfIsTheMD5Chain) {
  // MD5("kat-password"), then MD5(that | "kat-password"), computed apart.
  const auto full = Hex("d7dbbf5265604469850ce350b338ac68188a5fbb1a153bf8ac8ae0c761e2b94c");
  // The lengths cover one whole digest, a cut in the middle of the second, two whole digests and
  // no output.
  EXPECT_EQ(Kdf("kat-password", 16), Bytes(full.begin(), full.begin() + 16));
  EXPECT_EQ(Kdf("kat-password", 24), Bytes(full.begin(), full.begin() + 24));
  EXPECT_EQ(Kdf("kat-password", 32), full);
  EXPECT_TRUE(Kdf("kat-password", 0).empty());
}

TEST(ShadowsocksCore, PickCipherByNameAndAlias) {
  struct Case {
    const char* name;
    std::size_t key;  // a raw key of this length
    const char* err;  // empty on success
  };
  const Case cases[] = {
      {"chacha20-ietf-poly1305", 0, ""},
      {"xchacha8-ietf-poly1305", 0, ""},  // the 20-round AEAD
      {"AES-256-GCM", 0, ""},
      {"aes-256-gcm", 32, ""},
      {"AES-256-GCM", 16, "key size error: need 32 bytes"},
      {"aead_aes_128_ccm", 16, ""},
      {"rc4-md5", 0, ""},
      {"AES-192-CFB", 24, ""},
      {"CHACHA20-IETF", 31, "key size error: need 32 bytes"},
      {"xchacha20", 0, ""},
      {"dummy", 0, ""},
      {"DuMmY", 5, ""},
      {"none", 0, "cipher not supported"},
      {"aes-128-gcm-siv", 0, "cipher not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parentheses matter: this makes `c.key` bytes of value 1, while braces would make a
    // two-element list. Length 0 gives an empty key and so takes the password path.
    const Bytes key(c.key, 1);
    auto got = PickCipher(c.name, key, "password");
    EXPECT_EQ(got ? "" : got.error().Text(), c.err);
  }
  // Compares pointers, which holds because `Dummy` returns one shared instance.
  EXPECT_EQ(*PickCipher("DUMMY", {}, ""), Dummy());
  EXPECT_TRUE(PickCipher("chacha8-ietf-poly1305", {}, "pw"));
}

}  // namespace
}  // namespace zentra::transport::shadowsocks::core
