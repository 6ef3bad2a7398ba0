/*
 * Checks the order of reuse, the age limit and the evictions of `Pool<int>`. Made elements count
 * up from 1000, so they cannot be mistaken for the small numbers the tests put in, and time moves
 * only when a test changes `now`. The helpers capture the fixture, which outlives the pool local
 * to each test.
 */
#include "component/pool/object_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace zentra::component::pool {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  Pool<int>::Factory Counting() {
    return [this](const context::Context&) -> Result<int> { return 1000 + made++; };
  }
  Pool<int>::Clock::time_point now{};
  int made = 0;
  std::vector<int> evicted;
  auto Clock() {
    return WithClock([this] { return now; });
  }
  auto Evictor() {
    return WithEvict([this](int v) { evicted.push_back(v); });
  }
};

TEST_F(PoolTest, AgeLimitIsWholeMilliseconds) {
  Pool<int> p(Counting(), WithAge(15000), Evictor(), Clock());
  p.Put(1);
  now += 1ms;
  p.Put(2);
  now += 15000ms;  // 1 is 15001 ms old, 2 is 15000 ms old
  EXPECT_EQ(p.Get(), 2);
  EXPECT_EQ(evicted, std::vector<int>{1});
}

TEST_F(PoolTest, NoAgeLimitReusesAnything) {
  Pool<int> p(Counting(), Evictor(), Clock());
  p.Put(1);
  now += 1000h;
  EXPECT_EQ(p.Get(), 1);
  EXPECT_TRUE(evicted.empty());
}

TEST_F(PoolTest, FullPoolEvictsTheNewcomer) {
  Pool<int> p(Counting(), Evictor());
  // The default capacity is 10: 1 to 10 stay idle, and 11 finds the pool full.
  for (int i = 1; i <= 11; ++i) p.Put(i);
  EXPECT_EQ(evicted, std::vector<int>{11});
  EXPECT_EQ(p.Get(), 1);
}

TEST_F(PoolTest, StaleRunThenFactory) {
  Pool<int> p(Counting(), WithAge(10), Evictor(), Clock());
  p.Put(1);
  p.Put(2);
  p.Put(3);
  now += 11ms;
  // One `Get` discards all three, each 11 ms old against a limit of 10, before it asks the
  // factory.
  EXPECT_EQ(p.Get(), 1000);
  EXPECT_EQ(evicted, (std::vector<int>{1, 2, 3}));
}

TEST_F(PoolTest, FactoryErrorIsReturnedUnchanged) {
  Error refused("refused");
  int calls = 0;
  Pool<int> p([&](const context::Context&) -> Result<int> {
    ++calls;
    return Fail(refused);
  });
  auto got = p.Get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), refused);
  EXPECT_EQ(calls, 1);
}

TEST_F(PoolTest, DestroyEvictsEveryIdleElement) {
  {
    // The inner block destroys the pool before the log is checked.
    Pool<int> p(Counting(), Evictor());
    p.Put(1);
    p.Put(2);
    p.Put(3);
  }
  EXPECT_EQ(evicted, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace zentra::component::pool
