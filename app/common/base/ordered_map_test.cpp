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

TEST(OrderedSetTest, CollapsesRepeatsAndComparesWithoutOrder) {
  OrderedSet<std::string> s{"b", "a", "b"};
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(*s.begin(), "b");
  EXPECT_EQ(s, (OrderedSet<std::string>{"a", "b"}));
  EXPECT_NE(s, (OrderedSet<std::string>{"a"}));
}

}  // namespace
}  // namespace app::common
