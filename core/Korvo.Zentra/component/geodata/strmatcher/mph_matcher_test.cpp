/*
 * Tests the group from adding patterns to matching hosts, then the table sizes and the hash
 * functions beneath it. Most cases use `Group`, which adds the patterns and builds, and `Hit`,
 * which reduces the returned ids to yes or no. The size tests call `AddFullOrDomainPattern`
 * directly to control the number of keys.
 */
#include "component/geodata/strmatcher/mph_matcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zentra::component::geodata::strmatcher {
namespace {

MphMatcherGroup Group(std::initializer_list<std::pair<Type, const char*>> patterns) {
  MphMatcherGroup g;
  // A pattern that is refused, such as a bad expression, is recorded as a failure of the calling
  // test.
  for (const auto& [t, p] : patterns) EXPECT_TRUE(g.AddPattern(p, t));
  g.Build();
  return g;
}

bool Hit(const MphMatcherGroup& g, std::string_view host) { return !g.Match(host).empty(); }

TEST(MphMatcherGroup, DomainAndFullPatterns) {
  auto g = Group({{Type::Domain, "ab.cd"}, {Type::Full, "ef.gh"}});
  EXPECT_TRUE(Hit(g, "ab.cd"));
  EXPECT_TRUE(Hit(g, "x.y.ab.cd"));
  EXPECT_FALSE(Hit(g, "xab.cd"));
  EXPECT_TRUE(Hit(g, "ef.gh"));
  EXPECT_FALSE(Hit(g, "x.ef.gh"));
  EXPECT_FALSE(Hit(g, "cd"));
}

TEST(MphMatcherGroup, PatternsAreLowerCasedAndRegexKeepsItsCase) {
  auto g = Group({{Type::Domain, "AB.cd"}, {Type::Regex, "[A-Z]x"}});
  EXPECT_TRUE(Hit(g, "x.ab.cd"));
  // Were the expression lower-cased to "[a-z]x", this host would match.
  EXPECT_FALSE(Hit(g, "ax"));
}

TEST(MphMatcherGroup, KeywordsGoThroughTheAutomaton) {
  auto g = Group({{Type::Substr, "ab"}, {Type::Substr, "zabx"}});
  // Read from its end, "abx" follows the longer keyword "zabx", so the walk does not stand on the
  // node where "ab" ends.
  EXPECT_FALSE(Hit(g, "abx"));
  EXPECT_TRUE(Hit(g, "xxab"));
  EXPECT_TRUE(Hit(g, "abq"));
}

TEST(MphMatcherGroup, EmptyGroupHoldsOnlyThePlaceholder) {
  auto g = Group({});
  // One key gives `NextPow2(1 / 4)` = `NextPow2(0)` = 1 entry on level 0 and `NextPow2(1)` = 1 on
  // level 1.
  EXPECT_EQ(g.Level0Size(), 1u);
  EXPECT_EQ(g.Level1Size(), 1u);
  EXPECT_TRUE(Hit(g, "empty___"));
  EXPECT_FALSE(Hit(g, "example.com"));
}

TEST(MphMatcherGroup, TableSizes) {
  EXPECT_EQ(NextPow2(0), 1u);
  EXPECT_EQ(NextPow2(1), 1u);
  EXPECT_EQ(NextPow2(2), 4u);
  EXPECT_EQ(NextPow2(3), 4u);
  EXPECT_EQ(NextPow2(4), 8u);
  // The step from 31 to 32 keys crosses both limits: 31 / 4 = 7 gives 8 entries and 32 / 4 = 8
  // gives 16, while level 1 goes from 32 to 64.
  for (auto [keys, l0, l1] : {std::tuple{31, 8u, 32u}, std::tuple{32, 16u, 64u}}) {
    MphMatcherGroup g;
    for (int i = 0; i < keys; ++i) g.AddFullOrDomainPattern(fmt::format("h{}.test", i), Type::Full);
    g.Build();
    EXPECT_EQ(g.Level0Size(), l0);
    EXPECT_EQ(g.Level1Size(), l1);
    for (int i = 0; i < keys; ++i) EXPECT_TRUE(Hit(g, fmt::format("h{}.test", i)));
    EXPECT_FALSE(Hit(g, "h99.test"));
  }
}

TEST(MphMatcherGroup, EveryKeyOfALargeTableIsPlaced) {
  MphMatcherGroup g;
  // Each domain adds a plain and a dotted key, so 10,000 keys are placed in 16,384 slots. The two
  // checks per site below reach both kinds.
  for (int i = 0; i < 5000; ++i) g.AddFullOrDomainPattern(fmt::format("site{}.example{}", i, i % 7), Type::Domain);
  g.Build();
  for (int i = 0; i < 5000; ++i) {
    EXPECT_TRUE(Hit(g, fmt::format("site{}.example{}", i, i % 7)));
    EXPECT_TRUE(Hit(g, fmt::format("a.site{}.example{}", i, i % 7)));
  }
  // 1 % 7 is 1, so site1 was added under example1 and not under example2.
  EXPECT_FALSE(Hit(g, "site1.example2"));
}

TEST(MphMatcherGroup, HashesAreTheFixedOnes) {
  EXPECT_EQ(RollingHash(""), 0u);
  EXPECT_EQ(RollingHash("a"), 97u);
  // The last byte, b = 98, is taken first and a = 97 is added after the multiplication.
  EXPECT_EQ(RollingHash("ab"), 98u * kPrimeRK + 97u);
  // The seeded hash over every length class gives distinct, stable values.
  std::string text(70, 'x');
  // The lengths lie on both sides of each branch limit (3 and 4, 8 and 9, 16 and 17, 32 and 33),
  // and 70 adds a text of two blocks and a rest.
  for (std::size_t n : {0, 1, 3, 4, 8, 9, 16, 17, 32, 33, 70}) {
    auto v = StrHashFallback(std::string_view(text).substr(0, n), 0);
    // The second string has its own buffer, so equal values show that the hash depends on the
    // bytes and not on their address.
    EXPECT_EQ(v, StrHashFallback(std::string(n, 'x'), 0));
    EXPECT_NE(v, StrHashFallback(std::string_view(text).substr(0, n), 1)) << n;
  }
}

}  // namespace
}  // namespace zentra::component::geodata::strmatcher
