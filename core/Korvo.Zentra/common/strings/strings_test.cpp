/*
 * Pins case mapping to ASCII letters and trimming to the given characters, with blank or empty
 * input giving an empty text.
 */
#include "common/strings/strings.h"

#include <gtest/gtest.h>

namespace zentra::common::strings {
namespace {

TEST(Strings, CaseTouchesOnlyAscii) {
  EXPECT_EQ(Lower("MiXeD-09 \xC3\x84"), "mixed-09 \xC3\x84");
  EXPECT_EQ(Upper("MiXeD-09 \xC3\xA4"), "MIXED-09 \xC3\xA4");
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  // The two texts differ in a byte outside ASCII, which is compared exactly.
  EXPECT_FALSE(EqualFold("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
}

TEST(Strings, Trim) {
  EXPECT_EQ(Trim(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim("  x  ", " "), "x");
  EXPECT_EQ(TrimLeft("  x  "), "x  ");
  EXPECT_EQ(TrimRight("  x \r"), "  x");
}

}  // namespace
}  // namespace zentra::common::strings
