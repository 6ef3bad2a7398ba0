#include "app/common/base/ordered_map.h"

#include <gtest/gtest.h>

#include <string>

#include "app/common/base/ordered_set.h"

namespace app::common {
namespace {

TEST(OrderedMapTest, KeepsInsertionOrderAndComparesWithoutOrder) {
  OrderedMap<std::string, int> a{{"b", 1}, {"a", 2}};
  a.set("b", 3);  // a known key keeps its place
  a.set("c", 4);
  std::string keys;
  for (const auto& [k, v] : a) keys += k;
  EXPECT_EQ(keys, "bac");
  EXPECT_EQ(*a.find("b"), 3);

  OrderedMap<std::string, int> b{{"c", 4}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(a, b);
  EXPECT_FALSE(identical(a, b)) << "a reorder is told apart";
  EXPECT_TRUE(identical(a, (OrderedMap<std::string, int>{{"b", 3}, {"a", 2}, {"c", 4}})));
  EXPECT_FALSE(equalInOrder(std::optional(a), std::optional(b)));
  EXPECT_TRUE(equalInOrder(std::optional(a), std::optional(a)));
  b.set("a", 5);
  EXPECT_NE(a, b);
  EXPECT_TRUE(b.erase("a"));
  EXPECT_FALSE(b.erase("a"));
  EXPECT_NE(a, b);
}

// The delays of a subscription of 20,000 nodes: every step below walked the
// whole map before, and a comparison walked it once per entry.
TEST(OrderedMapTest, AMapOfTwentyThousandKeysFindsSetsErasesAndComparesByItsIndex) {
  constexpr int n = 20000;
  OrderedMap<std::string, int> a, b;
  for (int i = 0; i < n; ++i) a.set("node " + std::to_string(i), i);
  for (int i = n - 1; i >= 0; --i) b.set("node " + std::to_string(i), i);
  EXPECT_EQ(a.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(a, b) << "the same entries in another order";
  EXPECT_FALSE(identical(a, b));
  for (int i = 0; i < n; i += 997) EXPECT_EQ(*a.find("node " + std::to_string(i)), i);
  EXPECT_EQ(a.find("node 20000"), nullptr);
  a.set("node 7", -7);  // a known key keeps its place
  EXPECT_EQ(std::next(a.begin(), 7)->second, -7);
  EXPECT_NE(a, b);
  // Erasing moves the later entries; the index follows them.
  EXPECT_TRUE(a.erase("node 3"));
  EXPECT_EQ(a.find("node 3"), nullptr);
  EXPECT_EQ(*a.find("node 19999"), 19999);
  EXPECT_EQ(std::next(a.begin(), 3)->first, "node 4");
  // Erased down to a few keys: found without the index, as small maps are.
  for (int i = 20; i < n; ++i) a.erase("node " + std::to_string(i));
  EXPECT_EQ(a.size(), 19u);
  EXPECT_EQ(*a.find("node 19"), 19);
  a.set("node 20", 20);
  a.set("node 21", 21);
  EXPECT_EQ(*a.find("node 21"), 21);
  EXPECT_EQ(std::prev(a.end())->first, "node 21");
  OrderedMap<std::string, int> copy = a;
  copy.set("node 22", 22);
  EXPECT_EQ(*copy.find("node 22"), 22);
  EXPECT_EQ(a.find("node 22"), nullptr) << "a copy's index is its own";
}

TEST(OrderedSetTest, CollapsesRepeatsAndComparesWithoutOrder) {
  OrderedSet<std::string> s{"b", "a", "b"};
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(*s.begin(), "b");
  EXPECT_EQ(s, (OrderedSet<std::string>{"a", "b"}));
  EXPECT_NE(s, (OrderedSet<std::string>{"a"}));
}

}  // namespace
}  // namespace app::common
