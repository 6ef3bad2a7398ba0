#include "component/geodata/strmatcher/ac_automaton.h"

#include <gtest/gtest.h>

namespace zentra::component::geodata::strmatcher {
namespace {

ACAutomaton Keywords(std::initializer_list<const char*> words) {
  ACAutomaton ac;
  for (const char* w : words) ac.Add(w, Type::Substr);
  ac.Build();
  return ac;
}

TEST(ACAutomaton, KeywordsAnswerOnTheNodeTheWalkStandsOn) {
  auto ac = Keywords({"ab", "zabx"});
  // "abx" holds "ab", but the walk stands inside "zabx" when it passes it.
  EXPECT_FALSE(ac.Match("abx"));
  EXPECT_TRUE(ac.Match("xxab"));
  EXPECT_TRUE(ac.Match("abq"));
  EXPECT_TRUE(ac.Match("zabx"));
  EXPECT_FALSE(ac.Match("a"));
  EXPECT_FALSE(ac.Match(""));
}

TEST(ACAutomaton, LettersFoldCase) {
  auto ac = Keywords({"Google"});
  EXPECT_TRUE(ac.Match("www.GOOGLE.com"));
  EXPECT_TRUE(ac.Match("google"));
}

TEST(ACAutomaton, BytesOutsideTheAlphabetShareOneSymbol) {
  EXPECT_EQ(SymbolOf('a'), 0);
  EXPECT_EQ(SymbolOf('Z'), 25);
  EXPECT_EQ(SymbolOf('!'), 26);
  EXPECT_EQ(SymbolOf('~'), 42);
  EXPECT_EQ(SymbolOf('0'), 43);
  EXPECT_EQ(SymbolOf('9'), 52);
  EXPECT_EQ(SymbolOf('/'), 0);
  for (int b = 127; b < 256; ++b) EXPECT_EQ(SymbolOf(static_cast<unsigned char>(b)), 0) << b;
  // UTF-8 keywords and hosts neither fail nor read outside the table.
  auto ac = Keywords({"\xe4\xb8\xad\xe6\x96\x87"});
  EXPECT_TRUE(ac.Match("www.\xe4\xb8\xad\xe6\x96\x87.cn"));
  EXPECT_TRUE(ac.Match("\xff\xff\xff\xff\xff\xff"));  // every such byte reads as "a"
  EXPECT_FALSE(ac.Match("\xff\xff"));
}

}  // namespace
}  // namespace zentra::component::geodata::strmatcher
