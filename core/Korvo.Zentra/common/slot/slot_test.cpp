#include "common/slot/slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zentra::common::slot {
namespace {

TEST(Slot, EmptyRecordsItsNameAndReturnsEmpty) {
  Slot<std::optional<int>(int)> lookup{"test.Lookup"};
  Slot<Task<int>()> later{"test.Later"};
  CallJournal().Take();
  EXPECT_EQ(lookup(1), std::nullopt);
  EXPECT_FALSE(lookup.Filled());
  (void)later();  // the empty task is made, not run
  EXPECT_EQ(CallJournal().Take(), (std::vector<std::string>{"test.Lookup", "test.Later"}));
}

TEST(Slot, FilledServesAndCanBeEmptiedAgain) {
  Slot<int(int)> twice{"test.Twice"};
  CallJournal().Take();
  twice.Fill([](int v) { return 2 * v; });
  EXPECT_EQ(twice(4), 8);
  EXPECT_TRUE(CallJournal().Take().empty());
  twice.Fill(nullptr);
  EXPECT_EQ(twice(4), 0);
  EXPECT_EQ(CallJournal().Take(), std::vector<std::string>{"test.Twice"});
}

TEST(Slot, EmptyWithAStandInRecordsAndAnswersThroughIt) {
  Slot<int(int)> plus{"test.Plus", [](int v) { return v + 1; }};
  CallJournal().Take();
  EXPECT_EQ(plus(4), 5);
  plus.Fill([](int v) { return 2 * v; });
  EXPECT_EQ(plus(4), 8);
  plus.Fill(nullptr);
  EXPECT_EQ(plus(1), 2);
  EXPECT_EQ(CallJournal().Take(), (std::vector<std::string>{"test.Plus", "test.Plus"}));
}

// A call under way keeps the function it started with while the slot is
// filled anew; later calls get the new one, the old one goes once its call
// ended, and calls on other threads meanwhile always see one of the two.
TEST(Slot, RefilledWhileCalledOnOtherThreads) {
  Slot<int()> s{"test.Refilled"};
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> old_state = held;
  std::promise<void> entered, go;
  auto go_on = go.get_future().share();
  s.Fill([held = std::move(held), &entered, go_on] {  // called once
    entered.set_value();
    go_on.wait();
    return *held;
  });
  auto first = entered.get_future();
  std::future<int> running = std::async(std::launch::async, [&] { return s(); });
  first.wait();
  s.Fill([] { return 2; });
  EXPECT_EQ(s(), 2);
  EXPECT_FALSE(old_state.expired());  // its call has not ended
  go.set_value();
  EXPECT_EQ(running.get(), 1);
  EXPECT_TRUE(old_state.expired());

  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        const int v = s();
        if (v != 2 && v != 3) odd.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    const int v = 2 + i % 2;
    s.Fill([v] { return v; });
  }
  stop.store(true);
  for (auto& c : callers) c.join();
  EXPECT_EQ(odd.load(), 0);
}

TEST(Slot, JournalKeepsTheNewestEntries) {
  CallJournal().Take();
  for (std::size_t i = 0; i < Journal::kCap + 3; ++i) CallJournal().Record(std::to_string(i));
  auto all = CallJournal().Take();
  ASSERT_EQ(all.size(), Journal::kCap);
  EXPECT_EQ(all.front(), "3");
}

}  // namespace
}  // namespace zentra::common::slot
