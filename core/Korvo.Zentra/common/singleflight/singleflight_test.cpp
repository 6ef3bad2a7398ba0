/*
 * Checks who runs the function, who shares its result and how long that result lasts. The
 * concurrent tests park the function on a timer and post the cancel after the callers, so all of
 * them have joined before it finishes; the sequential ones go through RunOnce.
 */
#include "common/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zentra::common::singleflight {
namespace {

// Runs `n` callers of one key on one context; the function waits on `gate`
// until every caller has joined.
TEST(Group, ConcurrentCallersShareOneCall) {
  asio::io_context io;
  Group<int> g;
  int runs = 0;
  std::vector<Shared<int>> got;
  asio::steady_timer gate(io, std::chrono::hours(1));
  for (int i = 0; i < 10; ++i) {
    asio::co_spawn(io, [&]() -> Task<void> {
      got.push_back(co_await g.Do("k", [&]() -> Task<Result<int>> {
        ++runs;
        co_await gate.async_wait(kAwait);
        co_return 42;
      }));
    }, asio::detached);
  }
  asio::post(io, [&] { gate.cancel(); });  // every caller has started by now
  io.run();
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(got.size(), 10u);
  for (const auto& s : got) {
    EXPECT_EQ(s.result, 42);
    // The caller that ran the function reports true as well, because nine others joined it.
    EXPECT_TRUE(s.shared);
  }
}

// Runs one caller to its end on a context of its own, so successive calls never overlap and only a
// kept result can link them.
Shared<int> RunOnce(Group<int>& g, int& runs, Result<int> answer = 1) {
  asio::io_context io;
  Shared<int> out;
  asio::co_spawn(io, [&]() -> Task<void> {
    out = co_await g.Do("k", [&]() -> Task<Result<int>> {
      ++runs;
      co_return answer;
    });
  }, asio::detached);
  io.run();
  return out;
}

TEST(Group, LoneCallerIsNotSharedAndResultIsNotKept) {
  Group<int> g;
  int runs = 0;
  EXPECT_FALSE(RunOnce(g, runs).shared);
  RunOnce(g, runs);
  EXPECT_EQ(runs, 2);
}

TEST(Group, StoreResultServesLaterCallersUntilForgotten) {
  Group<int> g;
  g.store_result = true;
  int runs = 0;
  Error failed("load failed");
  EXPECT_FALSE(RunOnce(g, runs, Fail(failed)).shared);
  auto again = RunOnce(g, runs, 2);
  // The second caller joined the finished call, so its own answer of 2 was never produced and it
  // receives the stored error.
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(again.shared);
  EXPECT_EQ(again.result.error(), failed);
  g.Forget("k");
  EXPECT_EQ(RunOnce(g, runs, 3).result, 3);
  // Drops the stored 3, which makes the next call the third run.
  g.Reset();
  EXPECT_EQ(RunOnce(g, runs, 4).result, 4);
  EXPECT_EQ(runs, 3);
}

TEST(Group, RaisedFaultReachesEveryCallerAndIsNotKept) {
  asio::io_context io;
  Group<int> g;
  g.store_result = true;
  int caught = 0;
  asio::steady_timer gate(io, std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> Task<void> {
      try {
        (void)co_await g.Do("k", [&]() -> Task<Result<int>> {
          co_await gate.async_wait(kAwait);
          throw std::runtime_error("boom");
        });
      } catch (const std::runtime_error&) {
        ++caught;
      }
    }, asio::detached);
  }
  asio::post(io, [&] { gate.cancel(); });
  io.run();
  EXPECT_EQ(caught, 3);
  int runs = 0;
  // Results are being stored here, yet the raised call was removed from the group, so this caller
  // runs its own function.
  RunOnce(g, runs);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace zentra::common::singleflight
