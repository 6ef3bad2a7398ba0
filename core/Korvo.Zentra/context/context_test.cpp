#include "context/context.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zentra::context
