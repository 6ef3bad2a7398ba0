/*
 * Checks that a shared value reads back as stored, that a compare-and-swap changes it only on a
 * match, and that a replaced value outlives a look still open on another thread. The second test
 * fixes the order of the two threads with a pair of promises, so it needs no sleeps.
 */
#include "common/xsync/published.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

namespace zentra::common::xsync {
namespace {

TEST(Published, LoadsWhatWasStored) {
  Published<std::string> p;
  EXPECT_EQ(p.Load(), "");
  p.Store("a");
  EXPECT_EQ(*p.Look(), "a");
  p.Store("b");
  EXPECT_EQ(p.Load(), "b");
  Published<std::string> given("c");
  EXPECT_EQ(given.Look()->size(), 1u);
  EXPECT_FALSE(given.CompareAndSwap("b", "d"));
  EXPECT_EQ(given.Load(), "c");
  EXPECT_TRUE(given.CompareAndSwap("c", "d"));
  EXPECT_EQ(given.Load(), "d");
}

// A value replaced while another thread looks at it stays valid for that
// look and goes at the first replacement after it.
TEST(Published, ReplacedValueLivesWhileLookedAt) {
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  Published<std::shared_ptr<int>> p(first);
  std::promise<void> looking, replaced;
  int seen = 0;
  std::thread reader([&] {
    auto view = p.Look();
    looking.set_value();
    replaced.get_future().wait();
    seen = **view;
  });
  looking.get_future().wait();
  // Returns although the look is still open: Replace yields at most 64 times and then leaves the
  // old value in the retired list. An unlimited wait would hang here, as the reader ends only
  // after the promise below is set.
  p.Store(second);
  EXPECT_EQ(*p.Load(), 2);
  replaced.set_value();
  reader.join();
  EXPECT_EQ(seen, 1);
  // The joined reader is counted out, so this replacement can free both earlier values.
  p.Store(nullptr);
  EXPECT_EQ(first.use_count(), 1) << "a replaced value was kept after its look";
  EXPECT_EQ(second.use_count(), 1);
}

}  // namespace
}  // namespace zentra::common::xsync
