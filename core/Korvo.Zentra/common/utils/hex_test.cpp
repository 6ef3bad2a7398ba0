/*
 * Runs DecodeHex over a table of inputs, comparing the bytes or the exact error text.
 */
#include "common/utils/hex.h"

#include <gtest/gtest.h>

namespace zentra::common::utils {
namespace {

TEST(DecodeHex, BytesAndErrors) {
  struct Case {
    std::string in;
    std::string want;  // the bytes, or the error text
    bool ok;
  };
  // Strings holding a zero byte need an explicit length, or the literal would end there. The error
  // for 0x01 shows no quoted character, as it is not printable, while 0xe9 is quoted as its two
  // UTF-8 bytes.
  const Case cases[] = {
      {"", "", true},
      {"00fFa5", std::string("\x00\xff\xa5", 3), true},
      {"abc", "encoding/hex: odd length hex string", false},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'", false},
      {"a g0", "encoding/hex: invalid byte: U+0020 ' '", false},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'", false},  // a bad last byte beats the odd length
      {std::string("0\x01", 2), "encoding/hex: invalid byte: U+0001", false},
      {"0\xe9", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'", false},
  };
  for (const auto& c : cases) {
    auto got = DecodeHex(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace zentra::common::utils
