#include "common/slot/slot.h"

#include <gtest/gtest.h>

#include <optional>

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

TEST(Slot, JournalKeepsTheNewestEntries) {
  CallJournal().Take();
  for (std::size_t i = 0; i < Journal::kCap + 3; ++i) CallJournal().Record(std::to_string(i));
  auto all = CallJournal().Take();
  ASSERT_EQ(all.size(), Journal::kCap);
  EXPECT_EQ(all.front(), "3");
}

}  // namespace
}  // namespace zentra::common::slot
