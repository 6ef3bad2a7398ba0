/*
 * Checks that Decode undoes Encode in all four forms, and that malformed text fails at the exact
 * byte offset named in the error.
 */
#include "common/base64/base64.h"

#include <gtest/gtest.h>

namespace zentra::common::base64 {
namespace {

TEST(Base64, RoundTripsInEveryForm) {
  const std::string data = "\xfb\xff\x01hello";
  for (auto e : {Encoding::Std, Encoding::URL, Encoding::RawStd, Encoding::RawURL}) {
    // Prefixes of 0 to 8 bytes cover empty input and every remainder modulo three.
    for (std::size_t n = 0; n <= data.size(); ++n) {
      auto d = Decode(Encode(data.substr(0, n), e), e);
      ASSERT_TRUE(d) << n;
      EXPECT_EQ(*d, data.substr(0, n));
    }
  }
  // These bytes split into 62, 63 and 60; the first two are where the alphabets differ.
  EXPECT_EQ(Encode("\xfb\xff", Encoding::Std), "+/8=");
  EXPECT_EQ(Encode("\xfb\xff", Encoding::RawURL), "-_8");
}

TEST(Base64, RejectsMalformedInput) {
  struct Case {
    std::string_view text;
    Encoding enc;
    std::string_view error;
  };
  // In order: missing padding, unwanted padding, a foreign byte, the other alphabet's character,
  // and data after the padding.
  for (const auto& c : std::initializer_list<Case>{
           {"aGk", Encoding::Std, "illegal base64 data at input byte 3"},
           {"aGk=", Encoding::RawStd, "illegal base64 data at input byte 3"},
           {"a$==", Encoding::Std, "illegal base64 data at input byte 1"},
           {"-_8=", Encoding::Std, "illegal base64 data at input byte 0"},
           {"aGk=x", Encoding::Std, "illegal base64 data at input byte 4"},
       }) {
    auto d = Decode(c.text, c.enc);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace zentra::common::base64
