#include "common/crypto/rabbit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/bytes.h"

namespace zentra::common::crypto {
namespace {

using zentra::testing::Hex;
using zentra::testing::Unhex;

// 48 key-stream bytes computed outside this code with crypto-js 4.2.0
// (npm; testdata/rabbit_stream.mjs), on the keys and IVs of RFC 4503's
// appendix. The RFC prints each 16-byte block most significant byte first,
// so its blocks read here byte-reversed (its first, for the zero key without
// IV, is B1 57 54 F0 ... 1C 4A F7 02).
TEST(Rabbit, KeyStreams) {
  struct Case {
    const char *key, *iv, *stream;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", nullptr,
       "02f74a1c26456bf5ecd6a536f05457b1a78ac689476c697b390c9cc515d8e88896d6731688d168da51d40c70c3a116f4"},
      {"912813292e3d36fe3bfc62f1dc51c3ac", nullptr,
       "73751e3eea66556153200726b21ccdd41a2fe2889a4fd7cd180f898aadd92015a9e61c96fa94458063de43dd92d4f029"},
      {"8395741587e0c733e9e9ab01c09b0043", nullptr,
       "a084b4b6c012c0e336e6c8dc11a65c36dfd89d8c648e8c062e29dda5b4f9bde0ad3abe013e330f12398d8659b6495efa"},
      {"00000000000000000000000000000000", "0000000000000000",
       "edb70567375dcd7cd89554f85e27a7c68d4adc7032298f7bd4eff504aca6295f668fbf478adb2be51e6cde292b82de2a"},
      {"00000000000000000000000000000000", "597e26c175f573c3",
       "6d7d012292ccdce0e2120058b94ecd1f2e6f93edff99247b012521d1104e5fa7a79b0212d0bd56233938e793c312c1eb"},
      {"00000000000000000000000000000000", "2717f4d21a56eba6",
       "4d1051a123afb670bf8d8505c8d85a44035bc3acc667aeae5b2cf44779f2c896cb5115f034f03d31171ca75f89fccb9f"},
      {"0f62b5085bae0154a7fa4da0f34699ec", "288ff65dc42b92f9",
       "613cb0ba96aff6cacf2a459a102a7f78ca985cf8fdd1474018758e36ae9923f519d13d718daf8d7c0c109b79d5749439"},
  };
  for (const auto& c : cases) {
    const auto key = Unhex(c.key);
    const auto k = std::span<const std::uint8_t, 16>(key.data(), 16);
    // In uneven pieces: the stream runs on across calls.
    std::vector<std::uint8_t> out(48);
    auto run = [&](Rabbit r) {
      r.Xor(std::span<const std::uint8_t>(out.data(), 5), out.data());
      r.Xor(std::span<const std::uint8_t>(out.data() + 5, 30), out.data() + 5);
      r.Xor(std::span<const std::uint8_t>(out.data() + 35, 13), out.data() + 35);
    };
    if (c.iv) {
      const auto iv = Unhex(c.iv);
      run(Rabbit(k, std::span<const std::uint8_t, 8>(iv.data(), 8)));
    } else {
      run(Rabbit(k));
    }
    EXPECT_EQ(Hex(out), c.stream) << c.key;
  }
}

// Key 00..0f, nonce 20..27, plaintext bytes 40.., associated data 80..; the
// sealed forms computed outside this code (testdata/rabbit_poly1305.mjs:
// crypto-js's Rabbit, Poly1305 of @noble/ciphers 2.4.0, the RFC 8439 layout).
TEST(RabbitPoly1305, KnownAnswers) {
  struct Case {
    std::size_t plain, aad;
    const char* sealed;
  };
  const Case cases[] = {
      {0, 0, "9cd93077ed4774e54229e7d580d365cd"},
      {1, 0, "893497a6ec7a05442f97511b8f2a07b599"},
      {0, 3, "c4af6f0411253d709f432d189a774251"},
      {16, 16, "89629c7e1caa760aa3f23e230a4541e837d47d520c534084abd6c81c897c0777"},
      {33, 7,
       "89629c7e1caa760aa3f23e230a4541e8c7b487474b455c461530e5b25c35d38ac38f37b3432a7fc1b2620f9c52e23ce486"},
      {100, 20,
       "89629c7e1caa760aa3f23e230a4541e8c7b487474b455c461530e5b25c35d38ac3e6ae7d28ed6cff29e1aec615df0e637b99d12c19"
       "f2ec8d4cef4cfeb26228e32e06c5a0eda864e2be143ea2d80411cbb3b7303566b245b7b7a590c0f17d97c8a190fcafe9534148c10b"
       "008f10b73d664924c62d"},
  };
  std::vector<std::uint8_t> key(16), nonce(8);
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(0x20 + i);
  const auto n = std::span<const std::uint8_t, 8>(nonce.data(), 8);
  RabbitPoly1305 a(key);
  for (const auto& c : cases) {
    std::vector<std::uint8_t> plain(c.plain), aad(c.aad);
    for (std::size_t i = 0; i < c.plain; ++i) plain[i] = static_cast<std::uint8_t>(0x40 + i);
    for (std::size_t i = 0; i < c.aad; ++i) aad[i] = static_cast<std::uint8_t>(0x80 + i);
    std::vector<std::uint8_t> out(c.plain + 16);
    a.Seal(out.data(), n, aad, plain);
    EXPECT_EQ(Hex(out), c.sealed) << c.plain << " " << c.aad;
    std::vector<std::uint8_t> back(c.plain + 1);
    ASSERT_TRUE(a.Open(back.data(), n, aad, out));
    back.resize(c.plain);
    EXPECT_EQ(back, plain);
    out[out.size() / 2] ^= 0x10;
    EXPECT_FALSE(a.Open(back.data(), n, aad, out));
  }
}

}  // namespace
}  // namespace zentra::common::crypto
