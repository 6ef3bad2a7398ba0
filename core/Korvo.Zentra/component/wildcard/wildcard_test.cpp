/*
 * Checks the wildcard matcher with a table of pattern and text pairs, and with one input that
 * would explode under naive backtracking.
 */
#include "component/wildcard/wildcard.h"

#include <gtest/gtest.h>

namespace zentra::component::wildcard {
namespace {

struct Case {
  const char* pattern;
  const char* text;
  bool want;
};

TEST(Wildcard, Table) {
  // The last row needs backtracking: the star first takes nothing, "a" matches and "b" fails, so
  // the star grows byte by byte until it holds "aa".
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything.at.all", true},
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"*example.com", "example.com", true},
      {"*example.com", "myexample.com", true},
      {"?.com", "a.com", true},
      {"?.com", ".com", false},
      {"a?c", "ac", false},
      {"abc**", "abc", true},
      {"abc*", "abcdef", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"Example.com", "example.com", false},
      {"exa*le.c?m", "example.com", true},
      {"*a", "bbbbab", false},
      {"*ab", "aaab", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
  }
}

TEST(Wildcard, HostileInputStaysBounded) {
  // Many stars against a long text without a match must finish promptly.
  std::string pattern;
  // The pattern has 101 bytes; retrying from the last star alone keeps the work below about 101
  // times 5000 steps.
  for (int i = 0; i < 50; ++i) pattern += "*a";
  pattern += "b";
  std::string text(5000, 'a');
  EXPECT_FALSE(Match(pattern, text));
}

}  // namespace
}  // namespace zentra::component::wildcard
