/*
 * Table and boundary tests for the option helpers the adapters share. Bandwidth texts go through
 * StringToBps, RealityOptions records through Parse, and one Metadata record, changed step by
 * step, through SerializesSocksAddr. The expected values pin exact bytes and exact error texts, so
 * a change of wording in the helpers fails here as well as a change of result.
 */
#include "adapter/outbound/options.h"

#include <gtest/gtest.h>

namespace zentra::adapter::outbound {
namespace {

// A small b counts bits and a capital B bytes: "10 Mbps" is 10 * 1,000,000 / 8 = 1,250,000, while
// "100 MBps" stays 100,000,000. Unit prefixes are case-sensitive, so "5 Kbps" gives 625 but "5
// kbps" gives 0, as do fractions, signs and a unit without a number.
TEST(StringToBps, Table) {
  const struct {
    const char* text;
    std::uint64_t bps;
  } cases[] = {{"", 0},           {"100", 12500000},      {"10 Mbps", 1250000}, {"1Gbps", 125000000},
               {"100 MBps", 100000000}, {"8 bps", 1},     {"5 kbps", 0},        {"1.5 Mbps", 0},
               {"-5", 0},         {"5 Kbps", 625},        {"3\tTBps", 3000000000000}, {"Mbps", 0}};
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.text), c.bps) << c.text;
}

// Seventeen digits are an odd count and 18 make nine bytes, one over the limit; the two cases
// expect messages that differ in the case of "ID". Padding and the "+" of the standard alphabet
// are refused in the key.
TEST(RealityOptions, ShortIdAndKey) {
  const std::string key = "x7dqbn2XxLiDL0uw3YXXCr6cMaZQkWeasxafAjKz0Bc";  // 32 bytes, URL alphabet
  const struct {
    std::string public_key;
    std::string short_id;
    const char* error;  // null: accepted
  } cases[] = {
      {key, "", nullptr},
      {key, "0123456789abcdef", nullptr},
      {key, "0123456789abcdef0", "invalid REALITY short ID"},
      {key, "0123456789abcdef01", "invalid REALITY short id"},
      {key, "zz", "invalid REALITY short ID"},
      {key + "=", "", "invalid REALITY public key"},
      {"x7dqbn2XxLiDL0uw3YXXCr6cMaZQkWeasxafAjKz0B+", "", "invalid REALITY public key"},
  };
  for (const auto& c : cases) {
    RealityOptions o{c.public_key, c.short_id, false};
    auto r = o.Parse();
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.short_id << ": " << r.error().Text();
      EXPECT_TRUE(r->has_value());
    } else {
      ASSERT_FALSE(r.has_value()) << c.short_id;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // A short ID below full length fills the front of the array, and the byte after it stays zero.
  auto cfg = RealityOptions{key, "ab", false}.Parse();
  ASSERT_TRUE(cfg && *cfg);
  EXPECT_EQ((*cfg)->ShortID[0], 0xab);
  EXPECT_EQ((*cfg)->ShortID[1], 0);
  auto none = RealityOptions{}.Parse();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Port 443 is 0x01BB, written high byte first. With neither host nor address the name form with
// length 0 comes out, and a host name wins over an address that is also set.
TEST(SerializesSocksAddr, Forms) {
  constant::Metadata m;
  m.DstPort = 443;
  EXPECT_EQ(SerializesSocksAddr(m).value(), (std::vector<std::uint8_t>{0x03, 0x00, 0x01, 0xBB}));
  m.DstIP = *common::netip::ParseAddr("1.2.3.4");
  EXPECT_EQ(SerializesSocksAddr(m).value(), (std::vector<std::uint8_t>{0x01, 1, 2, 3, 4, 0x01, 0xBB}));
  m.Host = "ab";
  EXPECT_EQ(SerializesSocksAddr(m).value(), (std::vector<std::uint8_t>{0x03, 2, 'a', 'b', 0x01, 0xBB}));
  m.Host.clear();
  m.DstIP = *common::netip::ParseAddr("::1");
  auto v6 = SerializesSocksAddr(m).value();
  // One type byte, 16 address bytes and two port bytes make 19; index 16 is the last byte of ::1.
  ASSERT_EQ(v6.size(), 19u);
  EXPECT_EQ(v6[0], 0x04);
  EXPECT_EQ(v6[16], 1);
}

// A name of 255 bytes is the longest a length byte holds; one byte more
// would wrap to a short name that the server reads as another destination.
TEST(SerializesSocksAddr, RefusesANameOverALengthByte) {
  constant::Metadata m;
  m.DstPort = 80;
  m.Host = std::string(255, 'a');
  auto fits = SerializesSocksAddr(m);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 1u + 1 + 255 + 2);
  EXPECT_EQ((*fits)[1], 255);
  // Cut to one byte these lengths would read 0, 9 and 255, so the refusal must rest on the full
  // length.
  for (const std::size_t n : {256u, 265u, 511u}) {
    m.Host = std::string(n, 'a');
    auto r = SerializesSocksAddr(m);
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().Is(ErrHostTooLong));
    EXPECT_EQ(r.error().Text(), "host name too long");
  }
}

}  // namespace
}  // namespace zentra::adapter::outbound
