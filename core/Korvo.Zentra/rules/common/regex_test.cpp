/*
 * Checks which engine serves a pattern and that both give the expected results, including bounded
 * failure on costly input.
 */
#include "rules/common/regex.h"

#include <gtest/gtest.h>

namespace zentra::rules::common {
namespace {

TEST(Regex, LinearEngineServesPlainPatterns) {
  auto re = Regex::Compile(R"(^ad\d+\.example\.com$)", true);
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->Linear());
  EXPECT_TRUE(re->Search("AD12.example.com"));
  // At least one digit is required after "ad".
  EXPECT_FALSE(re->Search("ad.example.com"));
}

TEST(Regex, BacktrackingFeaturesFallBack) {
  auto re = Regex::Compile(R"(^(?!www\.).*\.example\.com$)", true);
  ASSERT_TRUE(re);
  EXPECT_FALSE(re->Linear());
  EXPECT_TRUE(re->Search("api.example.com"));
  EXPECT_FALSE(re->Search("WWW.example.com"));

  auto back = Regex::Compile(R"((\w)\1)", false);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Search("aab"));
  EXPECT_FALSE(back->Search("abc"));
}

TEST(Regex, HostileBacktrackingIsBoundedAndCountsAsNoMatch) {
  // Catastrophic backtracking; the back-reference keeps it off the linear
  // engine, so the match limit must stop it.
  auto re = Regex::Compile(R"(^(a+)+\1$)", false);
  ASSERT_TRUE(re);
  ASSERT_FALSE(re->Linear());
  // The final "!" makes every way of splitting the 64 letters fail, which forces the long search.
  EXPECT_FALSE(re->Search(std::string(64, 'a') + "!"));
}

TEST(Regex, BadPatternFails) {
  auto re = Regex::Compile("a(b", true);
  ASSERT_FALSE(re);
  EXPECT_FALSE(re.error().Text().empty());
}

}  // namespace
}  // namespace zentra::rules::common
