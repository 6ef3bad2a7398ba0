#include "common/coro/io_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "testing/shell.h"
#include "testing/wait_until.h"

namespace zentra::common::coro {
namespace {

std::atomic<bool> g_gone{false};
std::atomic<std::size_t> g_spinning{0};  // contexts whose spin has begun

// A static object of the program, as the sentinel errors are: its
// destructor marks it gone and takes a while, as a long teardown does.
struct Watched {
  ~Watched() {
    g_gone = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
};

// Keeps its context busy, and ends the process with status 3 should it ever
// run once the static object is gone.
void Spin(asio::io_context& c) {
  if (g_gone) {
    std::fputs("a pool task ran after the static objects went\n", stderr);
    std::_Exit(3);
  }
  asio::post(c, [&c] { Spin(c); });
}

// Keeps every context of the pool busy; returns once all are.
bool BusyEveryContext(IoPool& pool) {
  for (std::size_t i = 0; i < pool.Size(); ++i)
    asio::post(pool.Context(i), [&c = pool.Context(i)] {
      ++g_spinning;
      Spin(c);
    });
  return zentra::testing::WaitUntil([&pool] { return g_spinning.load() == pool.Size(); });
}

[[noreturn]] void ExitWhileTasksRun() {
  static Watched watched;  // made before the pool, so destroyed after its exit handler
  BusyEveryContext(IoPool::Get());
  std::exit(0);
}

TEST(IoPoolDeathTest, ExitStopsThePoolBeforeTheStaticObjectsGo) {
  // A fresh process, so that the pool is made there, after the static object.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWhileTasksRun(), ::testing::ExitedWithCode(0), "");
}

// A static object made once the pool runs, as a lazily made one is: exit
// destroys it before the pool's exit handler stops the threads, so the
// program that returns from main must have stopped them already.
struct MadeAfterThePool {
  ~MadeAfterThePool() {
    if (!IoPool::Get().Home().stopped()) {
      std::fputs("a static object made after the pool went while its threads ran\n", stderr);
      std::_Exit(3);
    }
  }
};

// Run by the test below in a new start of the test program; returns from
// main with every context busy.
TEST(IoPoolAtTheEndOfMain, DISABLED_ReturnWhileTasksRun) {
  auto& pool = IoPool::Get();
  static MadeAfterThePool made;
  ASSERT_TRUE(BusyEveryContext(pool));
}

TEST(IoPoolAtTheEndOfMain, ThreadsStopBeforeTheStaticObjectsMadeAfterThePoolGo) {
  const auto run = zentra::testing::RunThisProgram("IoPoolAtTheEndOfMain.DISABLED_ReturnWhileTasksRun");
  EXPECT_EQ(run.status, 0) << run.output;
}

// Whether exit has begun to destroy the static objects, told to the pool
// threads' ending below.
struct Going {
  std::mutex mu;
  std::condition_variable cv;
  bool statics = false;
  std::atomic<std::size_t> armed{0};
};
Going& TheGoing() {
  static auto* g = new Going();
  return *g;
}

// A pool thread's thread-local object whose destructor is slow, as freeing
// a thread's TLS and OpenSSL state can be on a loaded machine: it gives exit
// half a second to start on the static objects, and ends the process with
// status 3 if it does while the thread is still ending.
struct EndsLate {
  bool armed = false;
  ~EndsLate() {
    if (!armed) return;
    Going& g = TheGoing();
    std::unique_lock lock(g.mu);
    if (g.cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return g.statics; })) {
      std::fputs("exit destroyed the static objects while a pool thread was still ending\n", stderr);
      std::_Exit(3);
    }
  }
};
thread_local EndsLate t_ends_late;

struct TellsStaticsGo {
  ~TellsStaticsGo() {
    Going& g = TheGoing();
    std::lock_guard lock(g.mu);
    g.statics = true;
    g.cv.notify_all();
  }
};

// Run by the test below in a new start of the test program; returns from
// main once every pool thread holds an object that ends with the thread.
TEST(IoPoolAtTheEndOfMain, DISABLED_ReturnWithSlowThreadEnds) {
  auto& pool = IoPool::Get();
  static TellsStaticsGo tells;
  for (std::size_t i = 0; i < pool.Size(); ++i)
    asio::post(pool.Context(i), [] {
      t_ends_late.armed = true;
      ++TheGoing().armed;
    });
  ASSERT_TRUE(zentra::testing::WaitUntil([&pool] { return TheGoing().armed.load() == pool.Size(); }));
}

TEST(IoPoolAtTheEndOfMain, ThreadsHaveEndedBeforeTheStaticObjectsGo) {
  const auto run = zentra::testing::RunThisProgram("IoPoolAtTheEndOfMain.DISABLED_ReturnWithSlowThreadEnds");
  EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
}  // namespace zentra::common::coro
