/*
 * Checks how ill-formed bytes are repaired, how names in a legacy Chinese encoding are read, and
 * that JSON holding such bytes can be parsed and written again. The expected texts are spelled as
 * bytes, so the number of replacement characters is tested as well as their place.
 */
#include "app/common/base/utf8.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "app/common/base/bounded_json.h"

namespace app::common {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Test, WellFormedTextStaysAndEachIllFormedPartBecomesOneReplacement) {
  struct Case {
    std::string in;
    std::string out;
  };
  // One replacement stands for the longest prefix that could still have become well-formed. E8 AE
  // lacks only its third byte and gives one; in E0 80 AF the 80 cannot follow E0, so all three
  // bytes fail separately and give three.
  const Case cases[] = {
      {"", ""},
      {"plain.yaml", "plain.yaml"},
      {"\xE8\xAE\xA2\xE9\x98\x85.yaml", "\xE8\xAE\xA2\xE9\x98\x85.yaml"},  // 订阅.yaml
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                            // U+1F600
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                            // U+10FFFF
      {"\xFF\xFE.yaml", kFffd + kFffd + ".yaml"},
      {"a\x80" "b", "a" + kFffd + "b"},               // a stray continuation byte
      {"\xC0\xAF", kFffd + kFffd},                    // an overlong '/'
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},        // overlong in three bytes
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},        // a surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xE8\xAE", kFffd},                            // cut at the end
      {"\xE8\xAE" "x", kFffd + "x"},                  // cut before a plain byte
      {"\xB6\xA9\xD4\xC4.yaml", kFffd + kFffd + kFffd + kFffd + ".yaml"},  // GBK bytes
  };
  for (const Case& c : cases) {
    const std::string out = validUtf8(c.in);
    // The failure message escapes everything outside ASCII, and the `replace` handler keeps `dump`
    // from throwing when `out` itself is ill-formed.
    EXPECT_EQ(out, c.out) << nlohmann::json(out).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    EXPECT_TRUE(isValidUtf8(out));
    // The text must come back unchanged exactly when it was well-formed to begin with.
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out);
    // What comes out always writes as JSON.
    EXPECT_NO_THROW((void)nlohmann::json(out).dump());
  }
}

TEST(Utf8Test, ANameThatIsNotUtf8ReadsAsGb18030WhenItCanElseWithReplacements) {
  EXPECT_EQ(validUtf8OrGb18030("\xE8\xAE\xA2\xE9\x98\x85.yaml"), "\xE8\xAE\xA2\xE9\x98\x85.yaml");
  EXPECT_EQ(validUtf8OrGb18030("\xB6\xA9\xD4\xC4.yaml"), "\xE8\xAE\xA2\xE9\x98\x85.yaml");  // 订阅 in GBK
  // FF cannot begin a GB18030 character, so this name falls through to the plain repair, one
  // replacement for each of the two bytes.
  EXPECT_EQ(validUtf8OrGb18030("\xFF\xFE.yaml"), kFffd + kFffd + ".yaml");
  EXPECT_EQ(validUtf8OrGb18030("plain"), "plain");
}

TEST(Utf8Test, JsonFromOutsideWithIllFormedBytesReadsAndWritesBack) {
  // C3 opens a two-byte sequence, but the closing quote follows it. The repair must replace C3
  // alone and leave the quote, or the string would not end there.
  const std::string text = "{\"message\":\"bad \xFF\xFE here\",\"data\":[\"\xC3\"]}";
  const auto plain = parseJson(text);
  const auto ordered = parseOrderedJson(text);
  ASSERT_FALSE(plain.is_discarded());
  ASSERT_FALSE(ordered.is_discarded());
  EXPECT_EQ(ordered["message"].get<std::string>(), "bad " + kFffd + kFffd + " here");
  EXPECT_EQ(ordered["data"][0].get<std::string>(), kFffd);
  // By default `dump` throws on a string that is not UTF-8, so these two calls also show that no
  // ill-formed bytes remain in either tree.
  EXPECT_NO_THROW((void)ordered.dump());
  EXPECT_NO_THROW((void)plain.dump());
}

}  // namespace
}  // namespace app::common
