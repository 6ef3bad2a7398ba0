#include "common/strings/utf8.h"

#include <gtest/gtest.h>

namespace zentra::common::strings {
namespace {

// Each maximal ill-formed subsequence becomes one U+FFFD; well-formed text,
// four-byte forms included, stays as it is.
TEST(Strings, ValidUTF8ReplacesWhatIsIllFormed) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain.test", "plain.test"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xFF\xFE" "bad", r + r + "bad"},
      {"\xC3\x28.test", r + "(.test"},
      {"\xE2\x82", r},                                // cut short at the end
      {"\xE2\x82x", r + "x"},                         // cut short before ASCII
      {"\xC0\xAF", r + r},                            // overlong "/"
      {"\xE0\x80\xAF", r + r + r},                    // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},                    // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},            // above U+10FFFF
      {"\xF0\x9F\x98", r},                            // a four-byte form cut short
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.want) << c.in;
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.want) << c.in;
    EXPECT_TRUE(IsValidUTF8(ValidUTF8(c.in))) << c.in;
  }
}

}  // namespace
}  // namespace zentra::common::strings
