#include "context/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace zentra::context {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndActions) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  int ran = 0;
  auto stop = child.AfterFunc([&] { ++ran; });
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Deadline().has_value());
  cancel();
  cancel();
  EXPECT_EQ(parent.Err(), ErrCanceled);
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(stop());  // it already ran
  cancel_child();
  EXPECT_EQ(child.Err(), ErrCanceled);
}

TEST(Context, WithdrawnActionDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ran = 0;
  auto stop = ctx.AfterFunc([&] { ++ran; });
  EXPECT_TRUE(stop());
  cancel();
  EXPECT_EQ(ran, 0);
  // An action on an ended context runs at once.
  (void)ctx.AfterFunc([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(Context, DeadlineEndsTheContextAndWakesWaiters) {
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(io.get_executor(), Context::Background(), 1ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  bool woke = false;
  asio::co_spawn(io, [&, c = ctx]() -> Task<void> {
    co_await c.Wait();
    woke = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(woke);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(Context, CancelBeforeDeadlineStopsTheTimer) {
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(io.get_executor(), Context::Background(), 1h);
  cancel();
  io.run();  // returns at once: the timer was cancelled
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

// A deadline's timer starts only once something waits on the context; one
// that nothing waits on still ends at its deadline for whoever asks, and
// whatever registers after that hears the end at once.
TEST(Context, DeadlineWithoutWaitersEndsWhenAsked) {
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(io.get_executor(), Context::Background(), 1ms);
  EXPECT_FALSE(ctx.Done());
  while (Clock::now() < *ctx.Deadline()) std::this_thread::yield();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  int ran = 0;
  (void)ctx.AfterFunc([&] { ++ran; });
  EXPECT_EQ(ran, 1);

  // Passed before anything asked: the first action runs at once too.
  auto [late, cancel_late] = WithTimeout(io.get_executor(), Context::Background(), 1ms);
  while (Clock::now() < *late.Deadline()) std::this_thread::yield();
  (void)late.AfterFunc([&] { ++ran; });
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(late.Err(), ErrDeadlineExceeded);
  cancel();
  cancel_late();
}

// What waits on a deadline context (an action, a child) hears its end from
// the timer, on the executor, with nobody asking.
TEST(Context, DeadlineReachesActionsAndChildrenRegisteredLater) {
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(io.get_executor(), Context::Background(), 2ms);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  std::optional<Error> heard;
  (void)ctx.AfterFunc([&] { heard = ErrDeadlineExceeded; });
  std::optional<Error> child_heard;
  (void)child.AfterFunc([&, c = child] { child_heard = c.Err(); });
  io.run();  // returns once the timer fired
  EXPECT_EQ(heard, ErrDeadlineExceeded);
  EXPECT_EQ(child_heard, ErrDeadlineExceeded);
  cancel_child();
  cancel();
}

// An action withdrawn before the deadline leaves nothing that runs; the
// timer still ends the context.
TEST(Context, WithdrawnActionOnDeadlineContext) {
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(io.get_executor(), Context::Background(), 1ms);
  int ran = 0;
  auto stop = ctx.AfterFunc([&] { ++ran; });
  EXPECT_TRUE(stop());
  io.run();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();
}

// Values reach every descendant, a nearer one hides an ancestor's under the
// same key, and a value ends with its context like any child.
TEST(Context, ValuesReachDescendants) {
  static const int kA = 0, kB = 0;
  auto [root, cancel_root] = WithCancel(Context::Background());
  EXPECT_EQ(root.Value(&kA), nullptr);
  auto [a, cancel_a] = WithValue(root, &kA, std::make_shared<int>(1));
  auto [b, cancel_b] = WithValue(a, &kB, std::make_shared<int>(2));
  auto [child, cancel_child] = WithCancel(b);
  auto [hidden, cancel_hidden] = WithValue(child, &kA, std::make_shared<int>(3));
  EXPECT_EQ(*std::static_pointer_cast<int>(child.Value(&kA)), 1);
  EXPECT_EQ(*std::static_pointer_cast<int>(child.Value(&kB)), 2);
  EXPECT_EQ(*std::static_pointer_cast<int>(hidden.Value(&kA)), 3);
  EXPECT_EQ(root.Value(&kB), nullptr);
  EXPECT_EQ(a.Value(&kB), nullptr);
  cancel_root();
  EXPECT_EQ(hidden.Err(), ErrCanceled);
  EXPECT_EQ(*std::static_pointer_cast<int>(hidden.Value(&kB)), 2);  // values outlive the end
}

}  // namespace
}  // namespace zentra::context
