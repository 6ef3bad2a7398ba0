/*
 * Checks that a completer takes only its first completion and that a time limit puts a fallback in
 * place of a late result. The fixture's `start` wraps a source with the fallback "timed out" and a
 * callback that notes in `afterAt` when it ran. Time moves only through the fixture's clock, so
 * the tests can stop one millisecond short of a limit.
 */
#include "app/common/future.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace app::common {
namespace {

using std::chrono::milliseconds;
using Text = std::optional<std::string>;

TEST(CompleterTest, CompletesOnce) {
  Completer<Text> c;
  EXPECT_FALSE(c.isCompleted());
  EXPECT_TRUE(c.complete("a"));
  EXPECT_FALSE(c.complete("b"));
  safeCompleter(c);  // a completed one is left alone
  ASSERT_TRUE(c.future().isFinished());
  EXPECT_EQ(c.future().result(), "a");

  Completer<Text> open;
  // The copy shares its state with `open`, so completing one completes both.
  Completer<Text> shared = open;
  safeCompleter(shared);
  EXPECT_TRUE(open.isCompleted());
  EXPECT_EQ(open.future().result(), std::nullopt);
}

TEST(CompleterTest, DroppedUncompletedIsCancelled) {
  // Declared outside the block so that it outlives the completer, whose end is what cancels it.
  QFuture<int> f;
  {
    Completer<int> c;
    f = c.future();
  }
  EXPECT_TRUE(f.isCanceled());
}

class WithTimeoutTest : public ::testing::Test {
 protected:
  QFuture<Text> start(QFuture<Text> source, milliseconds limit = kDefaultTimeout) {
    return withTimeout<Text>(
        std::move(source), [] { return Text("timed out"); }, [this] { afterAt = clock.now(); }, limit, clock);
  }

  ManualScheduler clock;
  std::optional<milliseconds> afterAt;
};

TEST_F(WithTimeoutTest, EarlyResultWinsAndAfterStillRunsAtTheLimitPlus300ms) {
  Completer<Text> source;
  auto f = start(source.future());
  clock.advance(milliseconds(1000));
  source.complete("reply");
  // A fatal check, because `result()` on an unfinished future would block the test.
  ASSERT_TRUE(f.isFinished());
  EXPECT_EQ(f.result(), "reply");
  // 1000 + 179299 = 180299, one millisecond before the limit of 180000 plus the delay of 300.
  clock.advance(milliseconds(179299));
  EXPECT_FALSE(afterAt);
  clock.advance(milliseconds(1));
  EXPECT_EQ(afterAt, milliseconds(180300));
  EXPECT_EQ(f.result(), "reply");
}

TEST_F(WithTimeoutTest, LateResultIsReplacedByTheTimeoutValue) {
  Completer<Text> source;
  auto f = start(source.future(), milliseconds(500));
  clock.advance(milliseconds(499));
  EXPECT_FALSE(f.isFinished());
  clock.advance(milliseconds(1));
  ASSERT_TRUE(f.isFinished());
  EXPECT_EQ(f.result(), "timed out");
  // The source accepts this completion, but the wrapped future already holds the fallback and
  // keeps it.
  source.complete("late");
  EXPECT_EQ(f.result(), "timed out");
  clock.advance(milliseconds(300));
  EXPECT_EQ(afterAt, milliseconds(800));
}

TEST_F(WithTimeoutTest, FailurePassesOnAndCancelWaitsForTheLimit) {
  Completer<Text> failing;
  auto f = start(failing.future());
  failing.completeError(std::make_exception_ptr(std::runtime_error("broken")));
  ASSERT_TRUE(f.isFinished());
  EXPECT_THROW(f.result(), std::runtime_error);

  QFuture<Text> cancelled;
  {
    Completer<Text> dropped;
    cancelled = dropped.future();
  }
  // Without a fallback function the limit yields an empty optional, and the empty `after` starts
  // no second timer.
  auto g = withTimeout<Text>(cancelled, nullptr, {}, milliseconds(10), clock);
  EXPECT_FALSE(g.isFinished());
  clock.advance(milliseconds(10));
  ASSERT_TRUE(g.isFinished());
  EXPECT_EQ(g.result(), std::nullopt);
}

}  // namespace
}  // namespace app::common
