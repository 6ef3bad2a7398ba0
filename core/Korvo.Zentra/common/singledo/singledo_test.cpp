/*
 * Drives Single through its stored, expired, reset and joined paths. The fixture replaces the
 * clock with a variable, so time moves only when a test adds to it, and counts how often the
 * function really ran.
 */
#include "common/singledo/singledo.h"

#include <gtest/gtest.h>

namespace zentra::common::singledo {
namespace {

using namespace std::chrono_literals;

class SingleTest : public ::testing::Test {
 protected:
  std::pair<Result<int>, bool> Run(Result<int> answer) {
    asio::io_context io;
    std::pair<Result<int>, bool> out{0, false};
    asio::co_spawn(io, [&]() -> Task<void> {
      out = co_await single.Do([&]() -> Task<Result<int>> {
        ++runs;
        co_return answer;
      });
    }, asio::detached);
    // Returns once the coroutine has ended, so its references to these locals stay valid
    // throughout.
    io.run();
    return out;
  }
  Single<int>::Clock::time_point now{};
  Single<int> single{1s, [this] { return now; }};
  int runs = 0;
};

TEST_F(SingleTest, ReusesResultWithinPeriod) {
  EXPECT_EQ(Run(1), std::pair(Result<int>(1), false));
  now += 500ms;
  EXPECT_EQ(Run(2), std::pair(Result<int>(1), true));
  // The age is now exactly 1s, and only a result younger than the period is reused, so this call
  // runs.
  now += 500ms;
  EXPECT_EQ(Run(3), std::pair(Result<int>(3), false));
  EXPECT_EQ(runs, 2);
}

TEST_F(SingleTest, ReusesStoredErrors) {
  Error failed("check failed");
  (void)Run(Fail(failed));
  now += 500ms;
  auto [r, shared] = Run(5);
  EXPECT_TRUE(shared);
  EXPECT_EQ(r.error(), failed);
}

TEST_F(SingleTest, ResetRunsAgainWithinPeriod) {
  (void)Run(1);
  single.Reset();
  EXPECT_EQ(Run(2).first, 2);
  EXPECT_EQ(runs, 2);
}

TEST_F(SingleTest, ConcurrentCallersJoinTheRunningCall) {
  asio::io_context io;
  asio::steady_timer gate(io, std::chrono::hours(1));
  int shared = 0;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(io, [&]() -> Task<void> {
      auto [r, s] = co_await single.Do([&]() -> Task<Result<int>> {
        ++runs;
        co_await gate.async_wait(kAwait);
        co_return 7;
      });
      EXPECT_EQ(r, 7);
      shared += s;
    }, asio::detached);
  }
  // Queued behind the four callers, so one is already running the function and three have joined
  // it.
  asio::post(io, [&] { gate.cancel(); });
  io.run();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(shared, 3);
}

}  // namespace
}  // namespace zentra::common::singledo
