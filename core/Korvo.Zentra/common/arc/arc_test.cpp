#include "common/arc/arc.h"

#include <gtest/gtest.h>

#include <string>

namespace zentra::common::arc {
namespace {

const auto kAt = std::chrono::system_clock::from_time_t(1'000);

class ArcTest : public ::testing::Test {
 protected:
  void Set(const std::string& k) { c.SetWithExpire(k, k + "-value", kAt); }
  bool Has(const std::string& k) { return c.GetWithExpire(k).has_value(); }
  ARC<std::string, std::string> c{2};
};

TEST_F(ArcTest, NewKeyIntoFullT1DropsTheOldest) {
  Set("A");
  Set("B");
  Set("C");
  EXPECT_FALSE(Has("A"));
  EXPECT_TRUE(Has("C"));
  EXPECT_TRUE(Has("B"));
}

TEST_F(ArcTest, GhostReadAdaptsAndStoreRevives) {
  Set("A");
  ASSERT_TRUE(Has("A"));  // A to t2
  Set("B");
  Set("C");  // B becomes a ghost in b1
  EXPECT_FALSE(Has("B"));  // ghost read: p rises, A demoted to b2
  EXPECT_EQ(c.Target(), 1);
  EXPECT_FALSE(Has("A"));
  Set("B");
  auto got = c.GetWithExpire("B");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, "B-value");
}

TEST_F(ArcTest, ReturnsPastExpiryAsStored) {
  c.SetWithExpire("A", "v", kAt + std::chrono::milliseconds(999));
  auto got = c.GetWithExpire("A");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->expires.time_since_epoch().count(), 1'000);
}

TEST_F(ArcTest, ClearForgetsAndResetsTarget) {
  Set("A");
  Set("B");
  Set("C");
  (void)Has("A");
  c.Clear();
  EXPECT_FALSE(Has("B"));
  EXPECT_FALSE(Has("C"));
  EXPECT_EQ(c.Target(), 0);
}

// A capacity of 0 or less takes the default, and demoting with nothing left to
// demote does nothing.
TEST(Arc, NonPositiveCapacityAndEmptyListsDoNotFault) {
  for (std::int64_t size : {0, -1}) {
    ARC<int, int> c(size);
    for (int i = 0; i < 10; ++i) c.SetWithExpire(i, i, kAt);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(c.GetWithExpire(i).has_value());
  }
  ARC<int, int> one(1);
  for (int round = 0; round < 50; ++round) {
    one.SetWithExpire(round % 3, round, kAt);
    (void)one.GetWithExpire((round + 1) % 3);
  }
  SUCCEED();
}

}  // namespace
}  // namespace zentra::common::arc
