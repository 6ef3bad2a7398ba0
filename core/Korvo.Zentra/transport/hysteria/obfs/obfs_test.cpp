#include "transport/hysteria/obfs/obfs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentra::transport::hysteria::obfs {
namespace {

std::string ObfsHex(std::span<const std::byte> b) {
  static const char* h = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += h[static_cast<unsigned>(c) >> 4];
    s += h[static_cast<unsigned>(c) & 15];
  }
  return s;
}

TEST(XPlus, KnownAnswerWithFixedSalt) {
  // Computed with Python's hashlib: salt ‖ (payload XOR sha256(key ‖ salt)).
  XPlusObfuscator x("xplus-test-key");
  // Forty bytes exceed the 32-byte digest, so the last eight also check that the keystream starts
  // over.
  const std::string pt = "hello hysteria, this is forty bytes long";
  std::array<std::byte, 16> salt;
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<std::byte>(i);
  std::vector<std::byte> out(pt.size() + 16);
  ASSERT_EQ(x.ObfuscateWithSalt(std::as_bytes(std::span(pt)), salt, out), pt.size() + 16);
  // The first 32 hex digits are the salt 00 to 0f in clear; the other 80 are the payload.
  EXPECT_EQ(ObfsHex(out),
            "000102030405060708090a0b0c0d0e0f49da535b460fa5f17561664c2ae4295afcb05e317fec2e2ed1d7af3555417f3755da4c174540a3ef");
  std::vector<std::byte> back(pt.size());
  ASSERT_EQ(x.Deobfuscate(out, back), pt.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), back.size()), pt);
}

TEST(XPlus, SaltsDifferShortAndWrongKey) {
  XPlusObfuscator x("k");
  const std::string pt(100, 'p');
  std::vector<std::byte> a(116), b(116), back(100);
  EXPECT_EQ(x.Obfuscate(std::as_bytes(std::span(pt)), a), 116u);
  EXPECT_EQ(x.Obfuscate(std::as_bytes(std::span(pt)), b), 116u);
  // The same payload and key give different packets because each call draws its own salt.
  EXPECT_NE(a, b);
  // Sixteen bytes are a salt with no payload.
  EXPECT_EQ(x.Deobfuscate(std::span(a).first(16), back), 0u);
  // 116 bytes carry a payload of 100, one more than the output holds.
  EXPECT_EQ(x.Deobfuscate(a, std::span(back).first(99)), 0u);
  XPlusObfuscator other("other");
  // The wrong key is not reported: the length comes back as usual and just the content differs.
  ASSERT_EQ(other.Deobfuscate(a, back), 100u);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(back.data()), 100), pt);
}

TEST(Dummy, CopiesAndRefusesShortOutput) {
  DummyObfuscator d;
  const std::string pt = "abc";
  std::vector<std::byte> out(2);
  EXPECT_EQ(d.Obfuscate(std::as_bytes(std::span(pt)), out), 2u);
  EXPECT_EQ(d.Deobfuscate(std::as_bytes(std::span(pt)), out), 0u);
  // Empty input also gives 0, here simply its length.
  EXPECT_EQ(d.Deobfuscate({}, out), 0u);
}

}  // namespace
}  // namespace zentra::transport::hysteria::obfs
