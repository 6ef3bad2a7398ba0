/*
 * Exercises FixedList trimming, storage shared between a list, its copies and the vector it was
 * given, and the detached snapshot from `list()`.
 */
#include "app/common/base/fixed.h"

#include <gtest/gtest.h>

#include <string>

namespace app::common {
namespace {

using Strings = std::vector<std::string>;

TEST(FixedListTest, KeepsNewestItemsInTheGivenStorage) {
  auto storage = std::make_shared<Strings>(Strings{"a", "b", "c", "d", "e"});
  // Five items against a limit of three: the constructor erases the first two from the caller's
  // own vector.
  FixedList<std::string> list(3, storage);
  EXPECT_EQ(Strings(list.items().begin(), list.items().end()), (Strings{"c", "d", "e"}));
  EXPECT_EQ(*storage, (Strings{"c", "d", "e"}));
  list.add("f");
  EXPECT_EQ(list[0], "d");
  EXPECT_EQ(list[2], "f");
}

TEST(FixedListTest, ZeroMeansNoLimit) {
  FixedList<int> list(0);
  // A limit of 0 makes truncate return early, so item 0 survives.
  for (int i = 0; i < 2000; ++i) list.add(i);
  EXPECT_EQ(list.size(), 2000u);
  EXPECT_EQ(list[0], 0);
}

TEST(FixedListTest, CopySharesItemsButIsAnotherValue) {
  FixedList<int> first(3);
  first.add(1);
  FixedList<int> copy = first.copyWith();
  copy.add(2);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1], 2);
  EXPECT_FALSE(first == copy);
  EXPECT_TRUE(first == first);
  // Clearing through the copy empties the first list too, while each instance holds its own limit.
  copy.clear();
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(copy.maxLength(), 3u);
}

TEST(FixedListTest, SnapshotDoesNotFollowLaterChanges) {
  FixedList<int> list(2);
  list.add(1);
  list.add(2);
  auto snapshot = list.list();
  list.add(3);
  list.add(4);
  EXPECT_EQ(*snapshot, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace app::common
