/*
 * Compares wire bytes with fixed hex strings, which works because the random source is a counting
 * byte stream from which padding, drawn headers, junk sizes and random tags take their bytes in
 * turn. Drawing more or fewer bytes, or in another order, breaks the expected strings even if the
 * datagrams would still decode. The remaining cases give the decoder datagrams that each miss one
 * condition, and give the settings check malformed tag strings.
 */
#include "transport/wireguard/amnezia.h"

#include <gtest/gtest.h>

#include <cstring>

#include "transport/wireguard/noise.h"

namespace zentra::transport::wireguard {
namespace {

// The test's "random" source: the byte stream 0, 1, 2, ... across calls, as
// testdata/vectors.py uses it for the expected values.
RandomFn AwgStream() {
  // std::function copies its target, so the counter is shared: copies carry on one stream instead
  // of each starting at 0. It wraps to 0 after 255.
  auto n = std::make_shared<std::uint8_t>(0);
  return [n](MutBytes b) {
    for (auto& x : b) x = (*n)++;
  };
}

AmneziaConfig AwgConfig(std::initializer_list<std::pair<const char*, const char*>> keys) {
  AmneziaConfig c;
  for (const auto& [k, v] : keys) {
    auto r = c.Set(k, v);
    // r says that the key is known, *r that its value was accepted.
    EXPECT_TRUE(r && *r) << k;
  }
  EXPECT_TRUE(c.Check());
  return c;
}

TEST(WireGuardAmnezia, KnownAnswerMessages) {
  const auto c = AwgConfig({{"s1", "15"}, {"s4", "3"}, {"h1", "1234567"}, {"h2", "2345678"}, {"h3", "3456789"},
                            {"h4", "100-200"}});
  const auto random = AwgStream();
  std::vector<std::uint8_t> init(kInitiationSize);
  for (std::size_t i = 4; i < init.size(); ++i) init[i] = static_cast<std::uint8_t>(i);
  init[0] = 1;  // a message of type 1: 01 00 00 00, then 04 05 06 ...
  auto wire = AwgEncode(c, init, kTypeInitiation, random);
  // Padding is 00 to 0e; 1234567 is 0x0012d687, so the header goes out little-endian as 87 d6 12
  // 00.
  EXPECT_EQ(HexOf(wire),
            "000102030405060708090a0b0c0d0e87d612000405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223"
            "2425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f5051525354555657"
            "58595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b"
            "8c8d8e8f90919293");
  std::vector<std::uint8_t> data = {4, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 32; ++i) data.push_back(static_cast<std::uint8_t>(i));
  auto wire4 = AwgEncode(c, data, kTypeTransport, random);
  // The stream resumes at 0f, so the fixed header above drew nothing. After padding 0f 10 11, the
  // bytes 12 13 14 15 read little-endian are 81 modulo the 101 values of 100-200, giving header
  // 181, or b5.
  EXPECT_EQ(HexOf(wire4),
            "0f1011b5000000070000000900000000000000000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

  // Back to the standard messages in place.
  auto d = AwgDecode(c, wire);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, kTypeInitiation);
  EXPECT_EQ(HexOf(d->msg), HexOf(init));
  auto d4 = AwgDecode(c, wire4);
  ASSERT_TRUE(d4);
  EXPECT_EQ(d4->type, kTypeTransport);
  EXPECT_EQ(HexOf(d4->msg), HexOf(data));
}

TEST(WireGuardAmnezia, AnythingElseIsJunk) {
  const auto c = AwgConfig({{"s1", "15"}, {"s4", "3"}, {"h1", "1234567"}, {"h4", "100-200"}});
  const auto random = AwgStream();
  std::vector<std::uint8_t> init(kInitiationSize, 0);
  init[0] = 1;
  const auto wire = AwgEncode(c, init, kTypeInitiation, random);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"one byte short", std::vector<std::uint8_t>(wire.begin(), wire.end() - 1)},
      {"one byte long", [&] { auto w = wire; w.push_back(0); return w; }()},
      {"plain type", [&] { auto w = wire; std::memcpy(w.data() + 15, "\x01\0\0\0", 4); return w; }()},
      {"transport below the range", [] { std::vector<std::uint8_t> w(3 + kTransportMin, 0); w[3] = 99; return w; }()},
      {"transport too short", [] { std::vector<std::uint8_t> w(2 + kTransportMin, 0); w[3] = 150; return w; }()},
      {"empty", {}},
  };
  for (auto& k : cases) EXPECT_FALSE(AwgDecode(c, k.bytes)) << k.what;
}

TEST(WireGuardAmnezia, TaggedPacketAndJunkBeforeTheInitiation) {
  const auto c = AwgConfig({{"jc", "2"}, {"jmin", "5"}, {"jmax", "9"}, {"i1", "<b 0xc0ffee><r 3><rc 4><rd 3><c><t>"}});
  const auto pre = AwgPreamble(c, AwgStream(), 0x01020304, 1700000000);
  ASSERT_EQ(pre.size(), 3u);
  // Random bytes 3 to 6 become the letters d to g, and 7 to 9 the digits 7 to 9.
  EXPECT_EQ(HexOf(pre[0]), "c0ffee00010264656667373839010203046553f100");
  // Four stream bytes, 0a to 0d, pick the size: 1 modulo the five sizes 5 to 9, hence 6 bytes.
  EXPECT_EQ(HexOf(pre[1]), "0e0f10111213");
  EXPECT_EQ(HexOf(pre[2]), "18191a1b1c1d");

  for (const char* bad : {"<x 1>", "<b 0xabc>", "<r>", "<b 0x00", "b 0x00>"}) {
    AmneziaConfig k;
    // Set only has to know the key here; the malformed packet is refused by Check.
    ASSERT_TRUE(k.Set("i2", bad));
    EXPECT_FALSE(k.Check()) << bad;
  }
}

}  // namespace
}  // namespace zentra::transport::wireguard
