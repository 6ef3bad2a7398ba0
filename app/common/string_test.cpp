/*
 * Checks the text helpers together with number formatting, text scaling, batching and a cache
 * lookup, mostly as tables or short lists of inputs with their expected results. Edge cases such
 * as empty input, exact halves and a part-filled last batch stand beside the plain ones.
 */
#include "app/common/string.h"

#include <gtest/gtest.h>

#include "app/common/iterable.h"
#include "app/common/base/num.h"

namespace app::common {
namespace {

TEST(StringTest, Md5) {
  EXPECT_EQ(toMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(toMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(StringTest, IsUrl) {
  struct Case {
    const char* text;
    bool url;
  } cases[] = {
      {"http://a", true}, {"https://a/b", true}, {"ftp://x", true},  {"HTTP://a", false},
      {" http://a", false}, {"file://a", false}, {"http:/a", false}, {"", false},
  };
  // The text is printed on failure, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(isUrl(c.text), c.url) << c.text;
}

TEST(StringTest, SplitByMultipleSeparators) {
  EXPECT_EQ(splitByMultipleSeparators("a, b;;c"), (std::vector<std::string>{"a", "b", "c"}));
  // Separators at either end add no empty parts.
  EXPECT_EQ(splitByMultipleSeparators(" ,;x; "), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(splitByMultipleSeparators(" ;, ").empty());
}

TEST(NumTest, Fixed) {
  // The results have at most one decimal, and a zero decimal is dropped: 2.96 rounds to 3.0 and
  // reads "3". A negative value that rounds to zero loses its sign, as -0.04 does.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1"},    {1.5, "1.5"},   {10.0, "10"},   {0.04, "0"},    {1023, "1023"}, {2.96, "3"},
      // Exact halves round away from zero; values only near a half keep the
      // nearest tenth (0.15 and 0.35 are stored just below their half).
      {3.25, "3.3"}, {0.25, "0.3"},  {0.75, "0.8"},  {-3.25, "-3.3"}, {0.15, "0.1"}, {0.35, "0.3"},
      {1.05, "1.1"}, {-0.04, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.v), c.text) << c.v;
}

TEST(NumTest, ApGrowsByHalfTheTextScale) {
  EXPECT_DOUBLE_EQ(ap(20, 1.0), 20);
  // Only half of the extra scale counts: 20 * (1 + 0.2 / 2) = 22, and for 0.8 it is 20 * (1 - 0.2
  // / 2) = 18.
  EXPECT_DOUBLE_EQ(ap(20, 1.2), 22);
  EXPECT_DOUBLE_EQ(ap(20, 0.8), 18);
}

TEST(IterableTest, Batch) {
  auto sizes = [](std::size_t n) {
    std::vector<std::size_t> out;
    // Only the sizes matter here, so the items are all alike.
    for (const auto& b : batch(std::vector<int>(n, 7))) out.push_back(b.size());
    return out;
  };
  EXPECT_TRUE(sizes(0).empty());
  EXPECT_EQ(sizes(100), std::vector<std::size_t>{100});
  // One item over a full batch of 100 gets a batch of its own.
  EXPECT_EQ(sizes(101), (std::vector<std::size_t>{100, 1}));
  EXPECT_EQ(sizes(250), (std::vector<std::size_t>{100, 100, 50}));
  std::vector<int> items(250);
  for (int i = 0; i < 250; ++i) items[i] = i;
  // Batches keep the order of the items: the third begins after two full ones, at item 200.
  EXPECT_EQ(batch(items)[2].front(), 200);
}

TEST(IterableTest, SeparatedAndCache) {
  // The separator goes between items only, not after the last.
  EXPECT_EQ(separated(std::vector<int>{1, 2, 3}, 0), (std::vector<int>{1, 0, 2, 0, 3}));
  EXPECT_TRUE(separated(std::vector<int>{}, 0).empty());
  // A key that is present but holds no value must be treated like a missing one.
  std::map<std::string, std::optional<int>> cache{{"b", std::nullopt}};
  int calls = 0;
  auto make = [&] { return ++calls; };
  EXPECT_EQ(updateCacheValue(cache, std::string("a"), make), 1);
  // The stored 1 is returned without a call; a second call would have given 2.
  EXPECT_EQ(updateCacheValue(cache, std::string("a"), make), 1);
  // The empty entry is filled by the second call, which brings the count to 2.
  EXPECT_EQ(updateCacheValue(cache, std::string("b"), make), 2);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace app::common
