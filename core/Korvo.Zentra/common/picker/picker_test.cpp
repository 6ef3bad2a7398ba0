/*
 * Races timer-based attempts on a single io_context and checks which outcome the picker keeps.
 * Each test spawns a coroutine that starts the attempts and awaits Wait, then asserts after
 * io.run() returns, when all coroutines have finished. The locals captured by reference must
 * therefore outlive that run.
 */
#include "common/picker/picker.h"

#include <gtest/gtest.h>

namespace zentra::common::picker {
namespace {

using namespace std::chrono_literals;

// An attempt that answers after `delay` unless the context ends first.
Task<Result<int>> Attempt(asio::any_io_executor ex, context::Context ctx, std::chrono::milliseconds delay,
                          Result<int> answer, bool* saw_end) {
  asio::steady_timer t(ex, delay);
  // Posting the cancel keeps the timer on ex, wherever the context runs this callback.
  auto stop = ctx.AfterFunc([&] { asio::post(ex, [&] { t.cancel(); }); });
  co_await t.async_wait(kAwait);
  stop();
  // The context decides, not the timer: an attempt whose delay elapsed after the race ended still
  // reports the context's error.
  if (ctx.Done()) {
    if (saw_end) *saw_end = true;
    co_return Fail(*ctx.Err());
  }
  co_return answer;
}

TEST(Picker, FirstSuccessWinsAndEndsTheOthers) {
  asio::io_context io;
  auto ex = io.get_executor();
  std::optional<int> got;
  bool first_end = false, third_end = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto [p, ctx] = Picker<int>::WithTimeout(ex, context::Context::Background(), 10s);
    p->Go([&, ctx = ctx] { return Attempt(ex, ctx, 5s, 1, &first_end); });
    // Succeeds after 1 ms and ends the context, so the two 5 s attempts stop early.
    p->Go([&, ctx = ctx] { return Attempt(ex, ctx, 1ms, 2, nullptr); });
    p->Go([&, ctx = ctx] { return Attempt(ex, ctx, 5s, 3, &third_end); });
    got = co_await p->Wait();
    p->Close();
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, 2);
  EXPECT_TRUE(first_end);
  EXPECT_TRUE(third_end);
}

TEST(Picker, AllFailKeepsTheFirstError) {
  asio::io_context io;
  auto ex = io.get_executor();
  Error e1("first"), e2("second");
  // Starts engaged, so an empty value afterwards must come from Wait.
  std::optional<int> got = 0;
  std::optional<Error> err;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto [p, ctx] = Picker<int>::WithTimeout(ex, context::Context::Background(), 10s);
    // Started first but fails at 2 ms, after e1 at 1 ms: finishing order decides which error is
    // kept.
    p->Go([&, ctx = ctx] { return Attempt(ex, ctx, 2ms, Fail(e2), nullptr); });
    p->Go([&, ctx = ctx] { return Attempt(ex, ctx, 1ms, Fail(e1), nullptr); });
    got = co_await p->Wait();
    err = p->Err();
  }, asio::detached);
  io.run();
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(err, e1);
}

TEST(Picker, DeadlineReachesTheAttemptsAndWaitWaitsForAll) {
  asio::io_context io;
  auto ex = io.get_executor();
  bool a = false, b = false;
  std::optional<int> got = 0;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto [p, ctx] = Picker<int>::WithTimeout(ex, context::Context::Background(), 1ms);
    p->Go([&, ctx = ctx] { return Attempt(ex, ctx, 10s, 1, &a); });
    p->Go([&, ctx = ctx] { return Attempt(ex, ctx, 10s, 2, &b); });
    got = co_await p->Wait();
    EXPECT_EQ(ctx.Err(), context::ErrDeadlineExceeded);
  }, asio::detached);
  io.run();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace zentra::common::picker
