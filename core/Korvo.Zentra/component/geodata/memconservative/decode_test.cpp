/*
 * Feeds hand-built geodata bytes to Decode through a file in a temporary home and checks the bytes
 * or the error that come back. Well-formed files go through Varint and Entry, which frame a
 * message as the scan reads it. Malformed ones are spelled out byte by byte, because the helpers
 * cannot state a wrong length.
 */
#include "component/geodata/memconservative/decode.h"

#include <gtest/gtest.h>

#include "component/geodata/router/records_testing.h"

namespace zentra::component::geodata::memconservative {
namespace {

using testing::TempHome;

// Emits seven bits at a time, lowest group first, with the high bit set while more follow: 300
// becomes 0xac 0x02. The loop tests at its end, so 0 still gives one byte.
std::string Varint(std::uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (v != 0);
  return out;
}

// One top-level entry: tag, length, message.
std::string Entry(const std::string& message) { return "\x0a" + Varint(message.size()) + message; }

TEST(MemconservativeDecode, EntryLengthsAroundOneVarintByte) {
  TempHome home;
  // Entries of 127 and 128 bytes need one and two length bytes.
  for (std::size_t want : {127u, 128u, 300u}) {
    router::GeoIP geo;
    geo.set_country_code("cn");
    auto* c = geo.add_cidr();
    c->set_prefix(8);
    // Pads the address until the message reaches the wanted size. One more byte can add two to the
    // total when an inner length gains a byte, hence the check for the exact size below.
    for (std::size_t pad = 0; geo.ByteSizeLong() < want; ++pad) c->set_ip(std::string(pad, 'x'));
    const std::string msg = geo.SerializeAsString();
    ASSERT_EQ(msg.size(), want);
    router::GeoIP other;
    other.set_country_code("us");
    // The "us" entry comes first, so its length must be skipped correctly before the second entry
    // can be found.
    home.Write("g.dat", Entry(other.SerializeAsString()) + Entry(msg));
    auto got = Decode(home.Path("g.dat"), "CN");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, msg) << want;
  }
}

TEST(MemconservativeDecode, ScanErrors) {
  TempHome home;
  router::GeoIP geo;
  geo.set_country_code("cn");
  const std::string ok = Entry(geo.SerializeAsString());
  // In the row "entry shorter than its code", the entry length of 2 covers just the code's tag and
  // length byte, yet the code claims 5 bytes more.
  struct Case {
    const char* name;
    std::string bytes;
    const Error& want;
  } cases[] = {
      {"empty file", "", ErrCodeNotFound()},
      {"code absent", ok, ErrCodeNotFound()},
      {"wrong top-level tag", "\x12\x02\x0a\x00", ErrInvalidGeodataFile()},
      {"entry does not start with its code", "\x0a\x04\x12\x02\x0a\x00", ErrInvalidGeodataFile()},
      {"entry shorter than its code", std::string("\x0a\x02\x0a\x05hello", 9), ErrInvalidGeodataFile()},
      {"skip beyond the end", std::string("\x0a\x7f\x0a\x02us", 6), ErrInvalidGeodataFile()},
      {"varint too long", std::string("\x0a") + std::string(10, '\xff'), ErrInvalidGeodataVarintLength()},
      {"code cut short", std::string("\x0a\x06\x0a\x04xy", 6), ErrFailedToReadExpectedLenBytes()},
      {"matching entry cut short", std::string("\x0a\x10\x0a\x02zz", 6), ErrFailedToReadExpectedLenBytes()},
  };
  for (const auto& c : cases) {
    home.Write("g.dat", c.bytes);
    // Asking for "zz" makes the last row match its entry and go on to the body, which claims 16
    // bytes where 4 are left.
    auto got = Decode(home.Path("g.dat"), c.name == std::string("matching entry cut short") ? "zz" : "de");
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(c.want)) << c.name << ": " << got.error().Text();
  }
}

TEST(MemconservativeDecode, MissingFile) {
  TempHome home;
  auto got = Decode(home.Path("nothing.dat"), "cn");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("failed to open file: " + home.Path("nothing.dat") + ", base error: "));
  EXPECT_FALSE(IsFormatError(got.error()));
}

}  // namespace
}  // namespace zentra::component::geodata::memconservative
