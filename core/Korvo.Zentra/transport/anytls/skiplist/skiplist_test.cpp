/*
 * Drives the skip list through its public calls and compares what a walk from the smallest key
 * returns with a plain sorted vector. The three tests cover replacing and removing entries, order
 * over many random keys, and how the level count rises and falls. The list seeds its own generator
 * from the clock, so the checks must hold for whatever levels the nodes draw.
 */
#include "transport/anytls/skiplist/skiplist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace zentra::transport::anytls::skiplist {
namespace {

template <class K, class V>
std::vector<K> Keys(const SkipList<K, V>& l) {
  std::vector<K> out;
  for (auto it = l.Begin(); it.IsNotEnd(); it.MoveToNext()) out.push_back(it.Key());
  return out;
}

TEST(AnyTLSSkipList, InsertReplaceRemove) {
  SkipList<std::uint64_t, std::string> l;
  l.Insert(5, "five");
  l.Insert(1, "one");
  l.Insert(5, "FIVE");
  EXPECT_EQ(l.Len(), 2u);
  EXPECT_EQ(Keys(l), (std::vector<std::uint64_t>{1, 5}));
  auto it = l.Begin();
  it.MoveToNext();
  EXPECT_EQ(it.Value(), "FIVE");
  EXPECT_FALSE(l.Remove(7));
  EXPECT_EQ(l.Len(), 2u);
  EXPECT_TRUE(l.Remove(1));
  EXPECT_FALSE(l.Remove(1));
  EXPECT_EQ(Keys(l), (std::vector<std::uint64_t>{5}));
  l.Clear();
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.Level(), 1);
  EXPECT_FALSE(l.Begin().IsNotEnd());
}

TEST(AnyTLSSkipList, AscendingOrderAndNewestFirstByComplement) {
  SkipList<std::uint64_t, int> l;
  std::vector<std::uint64_t> keys(2000);
  std::mt19937_64 rng(7);
  for (auto& k : keys) k = rng();
  for (auto k : keys) l.Insert(k, 0);
  std::sort(keys.begin(), keys.end());
  // Insert replaces the value of a present key, so the expected list may hold each key only once.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  EXPECT_EQ(Keys(l), keys);
  for (std::size_t i = 0; i < keys.size(); i += 2) EXPECT_TRUE(l.Remove(keys[i]));
  std::vector<std::uint64_t> odd;
  for (std::size_t i = 1; i < keys.size(); i += 2) odd.push_back(keys[i]);
  EXPECT_EQ(Keys(l), odd);

  // Sequence numbers 1, 2, 3 under their complements walk 3, 2, 1.
  SkipList<std::uint64_t, int> seqs;
  // As unsigned values ~3 < ~2 < ~1, so the entry inserted last has the smallest key and the walk
  // meets it first.
  for (std::uint64_t s = 1; s <= 3; ++s) seqs.Insert(~s, static_cast<int>(s));
  std::vector<int> walked;
  for (auto it = seqs.Begin(); it.IsNotEnd(); it.MoveToNext()) walked.push_back(it.Value());
  EXPECT_EQ(walked, (std::vector<int>{3, 2, 1}));
}

TEST(AnyTLSSkipList, LevelsFollowTheList) {
  SkipList<int, int> l;
  // Small lists keep new nodes at level 3 or below.
  for (int i = 0; i < 1000; ++i) EXPECT_LE(l.RandomLevel(), 3);
  l.Insert(1, 1);
  // With one entry, level 4 would need 2^(4-3) = 2 entries, so the cap still holds at 3.
  for (int i = 0; i < 1000; ++i) EXPECT_LE(l.RandomLevel(), 3);
  for (int i = 2; i < 5000; ++i) l.Insert(i, i);
  const int top = l.Level();
  // About one node in eight draws a level above 3, so among thousands of inserts at least one is
  // practically certain.
  EXPECT_GT(top, 3);
  // Removing every node drops the level back to 1.
  for (int i = 1; i < 5000; ++i) {
    ASSERT_TRUE(l.Remove(i));
    ASSERT_GE(l.Level(), 1);
    ASSERT_LE(l.Level(), top);
  }
  EXPECT_EQ(l.Level(), 1);
  EXPECT_EQ(l.Len(), 0u);
}

}  // namespace
}  // namespace zentra::transport::anytls::skiplist
