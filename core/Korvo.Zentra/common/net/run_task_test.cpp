/*
 * Checks the two ways `RunTask` fails: its bound running out, and an exception leaving the task.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/net/socket/loopback.h"

namespace zentra::common::net {
namespace {

TEST(RunTask, AWaitThatNeverEndsFailsNamingWhereItStarted) {
  try {
    socket::RunTaskWithin(std::chrono::milliseconds(50), [](auto ex) -> Task<void> {
      // An hour outlasts the 50 ms bound, so the context still has work when `run_for` returns.
      asio::steady_timer forever(ex, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    });
    FAIL() << "the bound did not fire";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("run_task_test.cpp:"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("still waiting after 50 ms"), std::string::npos) << e.what();
  }
}

TEST(RunTask, RethrowsWhatTheTaskThrew) {
  EXPECT_THROW(socket::RunTask([](auto) -> Task<void> {
                 throw std::logic_error("boom");
                 // Never reached, but it makes the lambda a coroutine, so the throw happens inside
                 // the task.
                 co_return;
               }),
               std::logic_error);
}

}  // namespace
}  // namespace zentra::common::net
