/*
 * Checks that a queue gives up its oldest item first while the newest stays readable, and that an
 * empty one answers default values.
 */
#include "common/queue/queue.h"

#include <gtest/gtest.h>

namespace zentra::common::queue {
namespace {

TEST(Queue, KeepsTheNewestAfterPop) {
  Queue<int> q(10);
  for (int i = 1; i <= 11; ++i) q.Put(i);
  EXPECT_EQ(q.Pop(), 1);
  std::vector<int> want;
  for (int i = 2; i <= 11; ++i) want.push_back(i);
  EXPECT_EQ(q.Copy(), want);
  EXPECT_EQ(q.Last(), 11);
  EXPECT_EQ(q.Len(), 10);
}

TEST(Queue, EmptyAnswersDefaults) {
  Queue<std::string> q;
  // A Put without items is legal and leaves the length at 0.
  q.Put();
  EXPECT_EQ(q.Len(), 0);
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Last(), "");
  q.Put("a", "b");
  EXPECT_EQ(q.Copy(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace zentra::common::queue
