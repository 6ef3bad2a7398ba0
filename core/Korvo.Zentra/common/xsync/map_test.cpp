/*
 * Checks the map's operations on one thread, then what it promises while threads change it
 * together. Each table hashes with a random seed, so the spread of keys differs between runs, and
 * the tests of growing and shrinking assert bounds that hold for every spread. Shared pointers
 * serve as values where a use count must show that a replaced table let its entries go. The
 * contention tests join their threads before checking totals, as `Size` is exact only while no
 * change is under way.
 */
#include "common/xsync/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zentra::common::xsync {
namespace {

TEST(Map, FreshMapIsEmptyAndUsable) {
  Map<std::string, int> m;
  EXPECT_FALSE(m.Load("a").has_value());
  EXPECT_EQ(m.Size(), 0u);
  // The first `Load` has already built the smallest table.
  EXPECT_EQ(m.BucketCount(), 32u);
  EXPECT_FALSE(m.LoadAndDelete("a").has_value());
  EXPECT_EQ(m.Size(), 0u);
  // Deleting what is not there inserts nothing, beside entries too.
  m.Delete("a");
  m.Store("b", 2);
  m.Delete("a");
  EXPECT_EQ(m.Size(), 1u);
  EXPECT_FALSE(m.Load("a").has_value());
  EXPECT_EQ(m.Load("b"), 2);
}

TEST(Map, Operations) {
  Map<int, std::string> m;
  m.Store(1, "one");
  EXPECT_EQ(m.Load(1), "one");
  m.Store(1, "uno");
  EXPECT_EQ(m.Load(1), "uno");

  auto [v, loaded] = m.LoadOrStore(2, "two");
  EXPECT_EQ(v, "two");
  EXPECT_FALSE(loaded);
  std::tie(v, loaded) = m.LoadOrStore(2, "deux");
  EXPECT_EQ(v, "two");
  EXPECT_TRUE(loaded);

  int made = 0;
  std::tie(v, loaded) = m.LoadOrStoreFn(2, [&] { ++made; return std::string("x"); });
  EXPECT_TRUE(loaded);
  // A present key is answered by the look before the lock, so the maker is not called.
  EXPECT_EQ(made, 0);

  EXPECT_EQ(m.LoadAndDelete(1), "uno");
  EXPECT_FALSE(m.Load(1).has_value());
  m.Delete(2);
  EXPECT_EQ(m.Size(), 0u);
}

TEST(Map, GrowsOnlyWhenAFullChainMeetsTheThreshold) {
  Map<int, int> m;
  int grew_at = -1;
  for (int i = 0; i < 400; ++i) {
    // Taken before the store because the check for growth runs before the new entry is counted: 32
    // * 5 * 3 / 4 is 120, so 121 is the first size that passes.
    const std::size_t before = m.Size();
    m.Store(i, i);
    if (grew_at < 0 && m.BucketCount() == 64) grew_at = static_cast<int>(before);
  }
  ASSERT_GE(grew_at, 121);  // growth needs more than 32 * 5 * 0.75 entries
  for (int i = 0; i < 400; ++i) ASSERT_EQ(m.Load(i), i) << i;
  EXPECT_EQ(m.Size(), 400u);
}

TEST(Map, ShrinksOnlyWhenNearlyEmptyAndNeverBelow32) {
  Map<int, int> m;
  int n = 0;
  while (m.BucketCount() < 64) m.Store(n, n), ++n;
  ASSERT_EQ(m.BucketCount(), 64u);
  for (int i = 0; i < n; ++i) {
    m.Delete(i);
    // For 64 buckets the threshold is 64 * 5 / 128, cut to 2, so a delete that leaves three or
    // more entries must not shrink the table.
    if (m.Size() > 2) {
      ASSERT_EQ(m.BucketCount(), 64u) << "shrunk with " << m.Size();
    }
  }
  // The last delete empties its bucket and leaves a size of 0, so the shrink has come by now
  // whatever the seed.
  EXPECT_EQ(m.BucketCount(), 32u);
  m.Store(1, 1);
  m.Delete(1);
  EXPECT_EQ(m.BucketCount(), 32u);
}

TEST(Map, ClearResets) {
  Map<int, int> m;
  for (int i = 0; i < 1000; ++i) m.Store(i, i);
  EXPECT_GT(m.BucketCount(), 32u);
  m.Clear();
  EXPECT_EQ(m.BucketCount(), 32u);
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_FALSE(m.Load(5).has_value());
}

// A resize replaces the table; the replaced one (and the values it holds)
// goes once nobody looks at it, also when a range on another thread was
// looking at it during the resize.
TEST(MapContention, ReplacedTablesLetTheirValuesGo) {
  auto value = std::make_shared<int>(7);
  {
    Map<int, std::shared_ptr<int>> m;
    for (int i = 0; i < 1000; ++i) m.Store(i, value);
    ASSERT_GT(m.BucketCount(), 32u);
    for (int i = 0; i < 1000; ++i) m.Delete(i);
    // Each shrink only halves the table, but the thresholds fall with it: 256 buckets shrink at 10
    // entries, 128 at 5 and 64 at 2, so the last few deletes bring it down step by step.
    ASSERT_EQ(m.BucketCount(), 32u);
    // A further change lets `Compute` free a table that the last resize had to keep; the null
    // value adds no count on `value`.
    m.Store(-1, nullptr);
    m.Delete(-1);
    EXPECT_EQ(value.use_count(), 1) << "a replaced table still holds the values";
  }
  {
    Map<int, std::shared_ptr<int>> m;
    for (int i = 0; i < 100; ++i) m.Store(i, value);
    std::promise<void> in_range, grown;
    int seen = 0, wrong = 0;
    std::thread reader([&] {
      m.Range([&](int, const std::shared_ptr<int>& v) {
        // The first call blocks inside the range. That works only because `Range` calls back with
        // no chain locked: otherwise the resize below would wait for that chain and neither thread
        // would go on.
        if (seen++ == 0) {
          in_range.set_value();
          grown.get_future().wait();
        }
        if (v == nullptr || *v != 7) ++wrong;
        return true;
      });
    });
    in_range.get_future().wait();
    // The table the range walks is replaced several times meanwhile.
    for (int i = 100; i < 2000; ++i) m.Store(i, value);
    for (int i = 0; i < 2000; ++i) m.Delete(i);
    grown.set_value();
    reader.join();
    EXPECT_EQ(wrong, 0);
    // No key is deleted before the first growth, so the walked table keeps the first 100; keys
    // stored before that growth may be seen too.
    EXPECT_GE(seen, 100);
    m.Store(-1, nullptr);
    m.Delete(-1);
    EXPECT_EQ(value.use_count(), 1) << "a table replaced under a range was kept after it";
  }
}

TEST(Map, RangeStopsAndMayChangeTheMap) {
  Map<int, int> m;
  for (int i = 0; i < 100; ++i) m.Store(i, i);
  int calls = 0;
  m.Range([&](int, int) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);

  int seen = 0;
  m.Range([&](int k, int) {
    m.Delete(k);
    // A moved key may land in a chain not yet walked and be reported again under its new number, 5
    // as 1005 and then 2005, so `seen` has only a lower bound.
    m.Store(k + 1000, k);
    ++seen;
    return true;
  });
  EXPECT_GE(seen, 100);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(m.Load(i).has_value());
}

TEST(MapContention, LoadOrStoreFnRunsTheMakerOnce) {
  for (int round = 0; round < 20; ++round) {
    // A fresh map each round lets the threads also race to build the first table.
    Map<std::string, int> m;
    std::atomic<int> made{0};
    std::atomic<int> loaded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        auto [v, was] = m.LoadOrStoreFn("key", [&] { return ++made; });
        EXPECT_EQ(v, 1);
        if (was) ++loaded;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(loaded.load(), 7);
  }
}

// Readers of keys that writers keep replacing and deleting (and a reader that
// stores when absent): each look gets a whole value, and no slot is read while
// it is rewritten.
TEST(MapContention, ReadersOfKeysBeingReplacedSeeWholeValues) {
  using Value = std::shared_ptr<const std::pair<int, int>>;  // {n, -n}
  Map<int, Value> m;
  constexpr int kReaders = 3, kKeys = 4;
  std::atomic<int> started{0};
  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  const auto whole = [](const Value& v) { return v != nullptr && v->second == -v->first; };
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      started.fetch_add(1);
      for (int i = 0; !done.load(std::memory_order_relaxed); ++i) {
        const int k = i % kKeys;
        if (r == 0 && i % 5 == 0) {
          if (!whole(m.LoadOrStore(k, std::make_shared<const std::pair<int, int>>(7, -7)).first)) ++broken;
        } else if (auto v = m.Load(k); v && !whole(*v)) {
          ++broken;
        }
      }
    });
  }
  while (started.load() < kReaders) std::this_thread::yield();
  for (int i = 1; i <= 20000; ++i) {
    const int k = i % kKeys;
    // With four keys and every third step a delete, twelve steps store each key twice and delete
    // it once, so readers meet both replaced and absent keys.
    if (i % 3 == 0) {
      if (auto v = m.LoadAndDelete(k); v && !whole(*v)) ++broken;
    } else {
      m.Store(k, std::make_shared<const std::pair<int, int>>(i, -i));
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(broken.load(), 0);
}

TEST(MapContention, GrowthAndDeletesKeepEveryStoredEntry) {
  Map<int, int> m;
  constexpr int kThreads = 6, kPerThread = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread has its own range, thread 2 taking 6000 to 8999, so no other thread can
        // delete a key it expects to find.
        const int key = t * kPerThread + i;
        m.Store(key, key);
        // Keep odd keys; delete even ones after storing them.
        if (key % 2 == 0) m.Delete(key);
        // Readers run all along: every kept key of this thread is visible.
        if (i % 97 == 0) {
          // Starts again from the thread's first key, so entries carried through earlier resizes
          // are checked too.
          for (int j = 0; j <= i; ++j) {
            const int k = t * kPerThread + j;
            if (k % 2 == 1) {
              ASSERT_EQ(m.Load(k), k);
            }
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::size_t kept = 0;
  for (int key = 0; key < kThreads * kPerThread; ++key) {
    auto v = m.Load(key);
    if (key % 2 == 1) {
      ASSERT_EQ(v, key);
      ++kept;
    } else {
      ASSERT_FALSE(v.has_value());
    }
  }
  EXPECT_EQ(m.Size(), kept);
  std::size_t ranged = 0;
  m.Range([&](int, int) { return ++ranged, true; });
  EXPECT_EQ(ranged, kept);
}

}  // namespace
}  // namespace zentra::common::xsync
