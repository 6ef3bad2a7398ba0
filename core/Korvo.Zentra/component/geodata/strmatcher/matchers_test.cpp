/*
 * Runs each kind of matcher on short hosts and checks its printed form and the failure of a bad
 * expression. Matchers are made through `New`, so the choice of class by kind is tested as well.
 */
#include "component/geodata/strmatcher/matchers.h"

#include <gtest/gtest.h>

namespace zentra::component::geodata::strmatcher {
namespace {

TEST(StrMatcher, KindsMatchAsTheirPatternsSay) {
  struct Case {
    Type type;
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {Type::Full, "ab.cd", "ab.cd", true},     {Type::Full, "ab.cd", "x.ab.cd", false},
      {Type::Full, "ab.cd", "AB.cd", false},    {Type::Substr, "Ab", "ab.cd", false},
      {Type::Substr, "b.c", "ab.cd", true},     {Type::Domain, "ab.cd", "ab.cd", true},
      {Type::Domain, "ab.cd", "x.y.ab.cd", true}, {Type::Domain, "ab.cd", "xab.cd", false},
      {Type::Regex, "^a.*d$", "ab.cd", true},   {Type::Regex, "b\\.c", "xxab.cdxx", true},
      {Type::Regex, "[A-Z]", "ab.cd", false},
  };
  // The rows pin the edges of each kind: a domain needs a dot before it ("xab.cd" fails), case
  // counts, and an expression without anchors may match in the middle of the text.
  for (const auto& c : cases) {
    auto m = New(c.type, c.pattern);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ((*m)->Match(c.text), c.match) << c.pattern << " on " << c.text;
  }
}

TEST(StrMatcher, StringNamesTheKind) {
  EXPECT_EQ((*New(Type::Full, "a"))->String(), "full:a");
  EXPECT_EQ((*New(Type::Substr, "a"))->String(), "keyword:a");
  EXPECT_EQ((*New(Type::Domain, "a"))->String(), "domain:a");
  EXPECT_EQ((*New(Type::Regex, "a+"))->String(), "regexp:a+");
}

TEST(StrMatcher, BadRegexFailsWithTheCompilerText) {
  // The group is left open, so RE2 rejects the pattern; the test looks for a part of its message,
  // not the whole text.
  auto m = New(Type::Regex, "(a");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("missing )"), std::string::npos) << m.error().Text();
}

}  // namespace
}  // namespace zentra::component::geodata::strmatcher
