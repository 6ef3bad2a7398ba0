/*
 * Checks a known MD5 digest, its round trip through text and bytes, and that refused input leaves
 * a hash unchanged.
 */
#include "common/utils/hash.h"

#include <gtest/gtest.h>

namespace zentra::common::utils {
namespace {

TEST(HashType, TextAndBinary) {
  auto h = HashType::Of(std::string_view("abc"));
  EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(h.IsValid());
  EXPECT_FALSE(HashType().IsValid());
  HashType back;
  ASSERT_TRUE(back.UnmarshalText("900150983CD24FB0D6963F7D28E17F72"));
  EXPECT_TRUE(back.Equal(h));
  struct Case {
    std::string text, err;
  };
  // Half of 31 is 15 and half of 34 is 17, so both fail on length. 33 halves to 16 and reaches the
  // hex decoder, which finds the odd length; the last has 32 characters but a bad digit.
  const Case cases[] = {{std::string(31, 'a'), "invalid hash length"},
                        {std::string(34, 'a'), "invalid hash length"},
                        {std::string(33, 'a'), "encoding/hex: odd length hex string"},
                        {std::string(31, 'a') + "g", "encoding/hex: invalid byte: U+0067 'g'"}};
  for (const auto& c : cases) {
    HashType t = h;
    auto r = t.UnmarshalText(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_TRUE(t.Equal(h));  // unchanged on failure
  }
  std::uint8_t bytes[15] = {};
  EXPECT_EQ(back.UnmarshalBinary(bytes).error().Text(), "invalid hash length");
  auto raw = h.MarshalBinary();
  ASSERT_TRUE(back.UnmarshalBinary(raw));
  EXPECT_EQ(back, h);
}

}  // namespace
}  // namespace zentra::common::utils
