/*
 * Exercises Batch through coroutines spawned on a local io_context. Each coroutine queues tasks
 * with Go, awaits Wait and copies what it wants to check into locals of the test. The expectations
 * follow io.run(), because the batch lives in the coroutine and is gone by then.
 */
#include "common/batch/batch.h"

#include <gtest/gtest.h>

namespace zentra::common::batch {
namespace {

using namespace std::chrono_literals;

TEST(Batch, BoundsConcurrencyAndRecordsTheFirstError) {
  asio::io_context io;
  auto ex = io.get_executor();
  int inside = 0, most = 0, finished = 0;
  Error boom("boom"), later("later");
  std::optional<BatchError> err;
  std::optional<Error> ctx_err;
  std::map<std::string, Result<int>> results;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto [b, ctx] = Batch<int>::New(ex, context::Context::Background(), WithConcurrencyNum(2));
    for (int i = 0; i < 5; ++i) {
      b->Go(std::to_string(i), [&, i]() -> Task<Result<int>> {
        // Counted before the timer suspends the task, so tasks that overlap are seen together.
        // Plain ints are enough, since one thread runs the io_context.
        most = std::max(most, ++inside);
        asio::steady_timer t(ex, 2ms);
        co_await t.async_wait(kAwait);
        --inside;
        ++finished;
        if (i == 1) co_return Fail(boom);
        if (i == 3) co_return Fail(later);
        co_return i;
      });
    }
    co_await b->Wait();
    err = b->Err();
    ctx_err = ctx.Err();
    results = b->Results();
  }, asio::detached);
  io.run();
  // Task 1's failure cancels ctx, yet all five bodies finish, as none of them looks at it. Task 3
  // fails too, but the error kept is still the one under key "1".
  EXPECT_EQ(finished, 5);
  EXPECT_EQ(most, 2);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->key, "1");
  EXPECT_EQ(err->err, boom);
  EXPECT_EQ(ctx_err, context::ErrCanceled);
  EXPECT_EQ(results.size(), 5u);
  EXPECT_EQ(results.at("4"), 4);
}

TEST(Batch, LaterOutcomeOfAKeyReplacesTheEarlier) {
  asio::io_context io;
  auto ex = io.get_executor();
  std::map<std::string, Result<int>> results;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto [b, ctx] = Batch<int>::New(ex, context::Context::Background());
    b->Go("k", []() -> Task<Result<int>> { co_return 1; });
    // Finishing the first task before queuing the second fixes which outcome is the later one.
    co_await b->Wait();
    b->Go("k", []() -> Task<Result<int>> { co_return 2; });
    co_await b->Wait();
    results = b->Results();
  }, asio::detached);
  io.run();
  EXPECT_EQ(results.at("k"), 2);
}

TEST(Batch, WithoutResultsKeepsNoKeys) {
  asio::io_context io;
  auto ex = io.get_executor();
  // Starts nonzero, so the check fails if the coroutine never reaches its assignment.
  std::size_t kept = 1;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto [b, ctx] = Batch<int>::New(ex, context::Context::Background(), WithoutResults());
    for (int i = 0; i < 300; ++i) b->Go(std::string(1000, 'a') + std::to_string(i), []() -> Task<Result<int>> { co_return 1; });
    co_await b->Wait();
    kept = b->Results().size();
  }, asio::detached);
  io.run();
  EXPECT_EQ(kept, 0u);
}

}  // namespace
}  // namespace zentra::common::batch
