/*
 * Checks the eviction order, expiry, compute and clone behaviour of LruCache on small caches whose
 * full key order can be compared. Tests of ageing step a fake clock by hand, which makes the exact
 * second of expiry testable.
 */
#include "common/lru/lru.h"

#include <gtest/gtest.h>

#include <string>

namespace zentra::common::lru {
namespace {

// A settable clock in whole Unix seconds.
struct FakeClock {
  std::int64_t now = 1'700'000'000;
  // The option captures `this`, so the clock must outlive the cache and stay in place. A change to
  // `now` is seen by the cache's next operation.
  auto Option() {
    return WithClock([this] { return now; });
  }
};

TEST(LruCache, EvictsLeastRecentlyUsed) {
  LruCache<std::string, int> c(WithSize(3));
  c.Set("a", 1);
  c.Set("b", 2);
  c.Set("c", 3);
  // The order becomes b, c, a here, then c, a, b after the next Set, and a, b, d once c is
  // evicted.
  EXPECT_EQ(c.Get("a"), 1);  // a becomes most recent
  c.Set("b", 20);            // existing key: nothing evicted, b most recent
  EXPECT_EQ(c.Len(), 3u);
  c.Set("d", 4);             // c is the least recent now
  EXPECT_FALSE(c.Exist("c"));
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"a", "b", "d"}));
}

TEST(LruCache, AgesEntries) {
  FakeClock clock;
  LruCache<std::string, int> c(WithAge(10), clock.Option());
  c.Set("a", 1);
  clock.now += 9;
  EXPECT_EQ(c.Get("a"), 1);
  // The expiry is start + 10 and an entry is dead once expiry <= now: it lives at +9 and is gone
  // at +10.
  clock.now += 1;
  EXPECT_TRUE(c.Exist("a"));  // not yet removed by a read
  EXPECT_FALSE(c.Get("a").has_value());
  EXPECT_FALSE(c.Exist("a"));
}

TEST(LruCache, UpdateAgeOnGetKeepsReadEntriesAlive) {
  FakeClock clock;
  LruCache<int, int> c(WithAge(10), WithUpdateAgeOnGet(), clock.Option());
  c.Set(1, 1);
  c.Set(2, 2);
  // Each read moves key 1's expiry to now + 10, so it is still alive at +30. Key 2 is not read and
  // ran out at +10.
  for (int i = 0; i < 5; ++i) {
    clock.now += 6;
    EXPECT_EQ(c.Get(1), 1);
  }
  EXPECT_FALSE(c.Get(2).has_value());
  clock.now += 10;
  EXPECT_FALSE(c.Get(1).has_value());
}

TEST(LruCache, StaleReturnsExpiredEntriesWithTheirExpiry) {
  FakeClock clock;
  LruCache<int, int> c(WithAge(10), WithStale(true), clock.Option());
  c.Set(1, 7);
  clock.now += 100;
  EXPECT_EQ(c.Get(1), 7);
  auto got = c.GetWithExpire(1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, 7);
  // Stored at start with expiry start + 10, and read at start + 100: the read leaves the expiry
  // alone.
  EXPECT_EQ(got->expires.time_since_epoch().count(), clock.now - 90);
}

TEST(LruCache, ExpiryOfSetAndSetWithExpire) {
  LruCache<int, int> c;
  c.Set(1, 1);
  EXPECT_EQ(c.GetWithExpire(1)->expires.time_since_epoch().count(), 0);
  // The 700 ms are dropped, since expiries are whole seconds.
  const auto at = std::chrono::system_clock::from_time_t(2'000'000'000) + std::chrono::milliseconds(700);
  c.SetWithExpire(2, 2, at);
  EXPECT_EQ(c.GetWithExpire(2)->expires.time_since_epoch().count(), 2'000'000'000);
  EXPECT_FALSE(c.GetWithExpire(3).has_value());
}

TEST(LruCache, GetOrStoreAndCompute) {
  LruCache<int, int> c;
  EXPECT_EQ(c.GetOrStore(1, [] { return 5; }), std::pair(5, false));
  EXPECT_EQ(c.GetOrStore(1, [] { return 6; }), std::pair(5, true));

  // For the absent key 2 the function gets null, and removing it changes nothing.
  auto remove = [](int*) { return std::pair(0, true); };
  EXPECT_FALSE(c.Compute(2, remove).has_value());
  EXPECT_FALSE(c.Exist(2));
  EXPECT_FALSE(c.Compute(1, remove).has_value());
  EXPECT_FALSE(c.Exist(1));

  auto count = [](int* old) { return std::pair(old ? *old + 1 : 1, false); };
  EXPECT_EQ(c.Compute(3, count), 1);
  EXPECT_EQ(c.Compute(3, count), 2);
}

TEST(LruCache, CloneToCopiesOrderAndSharesEntries) {
  LruCache<int, int> src, dst;
  dst.Set(99, 99);
  src.Set(1, 1);
  src.Set(2, 2);
  src.Set(3, 3);
  (void)src.Get(1);
  // Reading key 1 moved it to the back, and the clone must keep that order.
  src.CloneTo(dst);
  EXPECT_EQ(dst.Keys(), (std::vector<int>{2, 3, 1}));
  EXPECT_FALSE(dst.Exist(99));
  src.Set(2, 20);  // shared record: visible in both
  EXPECT_EQ(dst.Get(2), 20);
  // Delete erases only src's list node and index entry; dst still owns the shared record.
  src.Delete(3);  // removal stays apart
  EXPECT_TRUE(dst.Exist(3));
}

TEST(LruCache, ClearForgetsEverything) {
  LruCache<int, int> c(WithSize(10));
  c.Set(1, 1);
  c.Clear();
  EXPECT_FALSE(c.Get(1).has_value());
  EXPECT_EQ(c.Len(), 0u);
}

}  // namespace
}  // namespace zentra::common::lru
