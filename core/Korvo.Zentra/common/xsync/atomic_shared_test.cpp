#include "common/xsync/atomic_shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zentra::common::xsync {
namespace {

// A value that is whole only when its halves agree, counted while it lives.
struct Pair {
  static inline std::atomic<int> alive{0};
  explicit Pair(int v) : a(v), b(-v) { alive.fetch_add(1); }
  ~Pair() { alive.fetch_sub(1); }
  int a, b;
};

TEST(AtomicShared, ReadersSeeWholeValuesWhileWritersReplaceThem) {
  {
    AtomicShared<const Pair> held{std::make_shared<const Pair>(0)};
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
      readers.emplace_back([&] {
        while (!stop.load()) {
          auto p = held.load();
          if (!p || p->a != -p->b) torn.fetch_add(1);
        }
      });
    for (int i = 1; i <= 20000; ++i) {
      switch (i % 3) {
        case 0: held.store(std::make_shared<const Pair>(i)); break;
        case 1: (void)held.exchange(std::make_shared<const Pair>(i)); break;
        default: {
          auto seen = held.load();
          while (!held.compare_exchange_weak(seen, std::make_shared<const Pair>(i))) {
          }
        }
      }
    }
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(held.load()->a, 20000);
    EXPECT_EQ(Pair::alive.load(), 1) << "every replaced value is freed once nobody holds it";
  }
  EXPECT_EQ(Pair::alive.load(), 0);
}

TEST(AtomicShared, CompareExchangeReplacesOnlyTheExpectedPointer) {
  auto first = std::make_shared<int>(1);
  AtomicShared<int> held{first};
  auto other = std::make_shared<int>(2);
  std::shared_ptr<int> expected = other;
  EXPECT_FALSE(held.compare_exchange_weak(expected, std::make_shared<int>(3)));
  EXPECT_EQ(expected, first) << "a miss hands back what is held";
  EXPECT_TRUE(held.compare_exchange_weak(expected, other));
  EXPECT_EQ(held.load(), other);
}

// A value whose destructor looks at its own holder, as a replaced dialer or
// table may through the engine's globals: it must be freed after the
// holder's lock is given back, or the look would wait for ever.
AtomicShared<int>* g_looked_at = nullptr;
struct LooksBack {
  ~LooksBack() { (void)g_looked_at->load(); }
};

TEST(AtomicShared, WhatAReplacementLetsGoIsFreedOutsideTheLock) {
  AtomicShared<int> held{std::make_shared<int>(0)};
  g_looked_at = &held;
  // Owns a looker and points nowhere: its last holder gone frees the looker.
  auto looker = [] { return std::shared_ptr<int>(std::make_shared<LooksBack>(), nullptr); };
  held.store(looker());
  held.store(std::make_shared<int>(1));
  held.store(looker());
  (void)held.exchange(std::make_shared<int>(2));
  std::shared_ptr<int> expected = looker();  // missed: handed back what is held instead
  EXPECT_FALSE(held.compare_exchange_weak(expected, nullptr));
  EXPECT_EQ(*expected, 2);
  EXPECT_EQ(*held.load(), 2);
  g_looked_at = nullptr;
}

}  // namespace
}  // namespace zentra::common::xsync
