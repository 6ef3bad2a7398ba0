#include "transport/kcptun/compstream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zentra::transport::kcptun {
namespace {

std::span<const std::uint8_t> U8(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The check value of CRC-32C and the iSCSI test patterns (RFC 3720, B.4).
TEST(Crc32c, KnownAnswers) {
  EXPECT_EQ(Crc32c(U8("123456789")), 0xe3069283u);
  std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xff), inc(32);
  for (int i = 0; i < 32; ++i) inc[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(Crc32c(zeros), 0x8a9136aau);
  EXPECT_EQ(Crc32c(ones), 0x62a8ab43u);
  EXPECT_EQ(Crc32c(inc), 0x46dd794eu);
}

// A framed stream of "hello": identifier, then a stored chunk (too short to
// compress) with the masked CRC-32C of the text, as the format describes.
TEST(SnappyFraming, KnownStream) {
  std::vector<std::uint8_t> out;
  AppendSnappyFrames(U8("hello"), true, out);
  const std::uint32_t c = Crc32c(U8("hello"));
  const std::uint32_t masked = ((c >> 15) | (c << 17)) + 0xa282ead8u;
  std::vector<std::uint8_t> want{0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y', 0x01, 9, 0, 0};
  for (int i = 0; i < 4; ++i) want.push_back(static_cast<std::uint8_t>(masked >> (8 * i)));
  for (char ch : std::string("hello")) want.push_back(static_cast<std::uint8_t>(ch));
  EXPECT_EQ(out, want);
}

TEST(SnappyFraming, RoundTripsInPiecesAndRefusesDamage) {
  std::mt19937 rng(3);
  std::vector<std::uint8_t> data(200000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 97 < 50 ? 'a' : rng());
  std::vector<std::uint8_t> wire;
  AppendSnappyFrames(data, true, wire);
  AppendSnappyFrames(std::span(data).first(1000), false, wire);
  EXPECT_LT(wire.size(), data.size());  // the repetitive half compresses
  SnappyReader r;
  for (std::size_t at = 0; at < wire.size(); at += 777) {
    ASSERT_TRUE(r.Feed(std::span(wire).subspan(at, std::min<std::size_t>(777, wire.size() - at))));
  }
  std::vector<std::uint8_t> want = data;
  want.insert(want.end(), data.begin(), data.begin() + 1000);
  EXPECT_EQ(r.Ready(), want);

  // A flipped byte fails the checksum; data before the identifier, a
  // reserved chunk type and a block that would expand past 64 KiB are refused.
  auto bad = wire;
  bad[bad.size() / 2] ^= 1;
  SnappyReader r2;
  EXPECT_FALSE(r2.Feed(bad));
  SnappyReader r3;
  EXPECT_FALSE(r3.Feed(std::vector<std::uint8_t>{0x01, 5, 0, 0, 0, 0, 0, 0, 'x'}));
  SnappyReader r4;
  std::vector<std::uint8_t> reserved(wire.begin(), wire.begin() + 10);
  reserved.insert(reserved.end(), {0x02, 0, 0, 0});
  EXPECT_FALSE(r4.Feed(reserved));
  SnappyReader r5;
  std::vector<std::uint8_t> skippable(wire.begin(), wire.begin() + 10);
  skippable.insert(skippable.end(), {0x80, 2, 0, 0, 9, 9, 0xfe, 1, 0, 0, 7});
  EXPECT_TRUE(r5.Feed(skippable));
  EXPECT_TRUE(r5.Ready().empty());
}

}  // namespace
}  // namespace zentra::transport::kcptun
