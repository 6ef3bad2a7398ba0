#include "component/slowdown/slowdown.h"

#include <gtest/gtest.h>

namespace zentra::component::slowdown {
namespace {

using namespace std::chrono_literals;

template <class T>
T Sync(Task<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
  io.run();
  return std::move(*out);
}

TEST(SlowDown, WaitWithEndedContextReturnsItsError) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  SlowDown sd = New();
  auto err = Sync(sd.Wait(ctx));
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(context::ErrCanceled));
}

// Counts whether Do waited: a cancelled context ends a wait at once with its
// error, so a call that waits never reaches the action.
TEST(SlowDown, DoWaitsOnlyAfterElevenFailures) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  SlowDown sd = New();
  int calls = 0;
  bool fail = true;
  auto action = [&]() -> Task<Result<int>> {
    ++calls;
    if (fail) co_return Fail(Error("dial failed"));
    co_return 7;
  };
  auto once = [&]() { return Sync(Do<int>(sd, ctx, action)); };
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(once().has_value());
  EXPECT_EQ(calls, 11);  // the eleventh call, after ten failures, ran without waiting
  auto r = once();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(context::ErrCanceled));
  EXPECT_EQ(calls, 11);

  // A success resets the error count and the backoff.
  SlowDown ok = New();
  fail = false;
  ok.backoff().AddAttempt();
  auto bg = context::Context::Background();
  auto r2 = Sync(Do<int>(ok, bg, action));
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(*r2, 7);
  EXPECT_EQ(ok.ErrTimes(), 0);
  EXPECT_EQ(ok.backoff().Attempt(), 0);
}

}  // namespace
}  // namespace zentra::component::slowdown
