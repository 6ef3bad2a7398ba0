#include "common/coro/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "testing/shell.h"
#include "testing/wait_until.h"

namespace zentra::common::coro {
namespace {

std::atomic<bool> g_job_running{false};

// A static object made once the worker pool exists, as a lazily made one is
// (the log hub): exit destroys it before the pool, so a job still running
// then may use it after it went.
struct MadeAfterTheWorkers {
  ~MadeAfterTheWorkers() {
    if (g_job_running) {
      std::fputs("a static object made after the worker pool went while a job ran\n", stderr);
      std::_Exit(3);
    }
  }
};

// Run by the test below in a new start of the test program; returns from
// main while a slow job runs on the pool.
TEST(WorkerPoolAtTheEndOfMain, DISABLED_ReturnWhileAJobRuns) {
  auto& pool = WorkerPool();
  static MadeAfterTheWorkers made;
  asio::post(pool, [] {
    g_job_running = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // slow work, as a large file is
    g_job_running = false;
  });
  ASSERT_TRUE(zentra::testing::WaitUntil([] { return g_job_running.load(); }));
}

TEST(WorkerPoolAtTheEndOfMain, JobsEndBeforeTheStaticObjectsMadeAfterThePoolGo) {
  const auto run = zentra::testing::RunThisProgram("WorkerPoolAtTheEndOfMain.DISABLED_ReturnWhileAJobRuns");
  EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
}  // namespace zentra::common::coro
