/*
 * Checks the bridge between executors with real threads: where a callable runs, where the awaiting
 * task resumes, and how a call ends when the bridge closes, the owner's context is destroyed or
 * the caller is cancelled. Most tests put a Counter behind a handle, start tasks on one ThreadLoop
 * and let the calls reach another. The test's own thread blocks on futures and promises meanwhile,
 * so a loop has to be running whenever a result is awaited from it.
 */
#include "common/coro/owned.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "common/coro/thread_loop.h"
#include "testing/wait_until.h"

namespace zentra::common::coro {
namespace {

using namespace std::chrono_literals;

using Loop = ThreadLoop;

// Blocks the calling thread until the task ends, so it must not be called from the loop's own
// thread, which would then wait for itself.
template <class T>
T Await(Loop& loop, Task<T> task) {
  return loop.Run(std::move(task));
}

struct Counter {
  int value = 0;  // touched on the owner only: no lock, and TSan would see a race
  std::thread::id last;
};

TEST(Owned, CallRunsOnOwnerAndResumesOnCaller) {
  Loop owner, caller;
  auto counter = MakeOwned<Counter>(owner.io.get_executor());
  auto run = [&]() -> Task<std::vector<std::thread::id>> {
    std::vector<std::thread::id> seen;
    // The callables are named locals, not temporaries inside the co_await expression, which g++ 12
    // mishandles (see worker.h).
    auto on_owner = [](Counter&) { return std::this_thread::get_id(); };
    auto got = co_await counter.Call(on_owner);
    seen.push_back(got.value());
    seen.push_back(std::this_thread::get_id());
    // A task runs to its end on the owner, timers included.
    auto later = [](Counter& c) -> Task<Result<int>> {
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      co_await t.async_wait(kAwait);
      c.last = std::this_thread::get_id();
      co_return ++c.value;
    };
    auto n = co_await counter.Call(later);
    EXPECT_EQ(n.value(), 1);
    seen.push_back(std::this_thread::get_id());
    auto last = [](Counter& c) { return c.last; };
    seen.push_back(*(co_await counter.Call(last)));
    co_return seen;
  };
  auto seen = Await(caller, run());
  // In order: the first callable's thread, the caller after that call, the caller after the call
  // that slept on a timer, and the thread that task woke on.
  EXPECT_EQ(seen, (std::vector{owner.Id(), caller.Id(), caller.Id(), owner.Id()}));
}

TEST(Owned, ResultsAndFailuresPassThrough) {
  Loop owner, caller;
  auto counter = MakeOwned<Counter>(owner.io.get_executor());
  const Error bad("bad input");
  auto run = [&]() -> Task<void> {
    // The callable's own Result is handed on as it is, not nested in a second one, so r1 holds the
    // error directly.
    auto fails = [&](Counter&) -> Result<int> { return Fail(bad); };
    auto r1 = co_await counter.Call(fails);
    EXPECT_TRUE(!r1 && r1.error() == bad);
    auto fails_later = [&](Counter&) -> Task<Result<void>> { co_return Fail(bad); };
    auto r2 = co_await counter.Call(fails_later);
    EXPECT_TRUE(!r2 && r2.error() == bad);
    auto nothing = [](Counter& c) { ++c.value; };
    auto r3 = co_await counter.Call(nothing);
    EXPECT_TRUE(r3.has_value());
    // CallSync catches the exception on the owner and turns its what() text into the error, so
    // nothing is thrown into the awaiting task.
    auto throws = [](Counter&) -> int { throw std::runtime_error("thrown"); };
    auto r4 = co_await counter.Call(throws);
    EXPECT_TRUE(!r4 && r4.error().Text() == "thrown");
  };
  Await(caller, run());
}

TEST(Owned, SameContextCallsInPlace) {
  Loop loop;
  auto counter = MakeOwned<Counter>(loop.io.get_executor());
  auto run = [&]() -> Task<bool> {
    // Anything posted before the call would run first if the call hopped.
    bool posted_ran = false;
    asio::post(loop.io, [&] { posted_ran = true; });
    auto look = [&](Counter&) { return posted_ran; };
    auto seen = co_await counter.Call(look);
    co_return *seen;
  };
  EXPECT_FALSE(Await(loop, run()));
}

TEST(Owned, ManyCallersFromManyContexts) {
  Loop owner;
  std::vector<std::unique_ptr<Loop>> callers;
  for (int i = 0; i < 4; ++i) callers.push_back(std::make_unique<Loop>());
  auto counter = MakeOwned<Counter>(owner.io.get_executor());
  constexpr int kTasks = 8, kCalls = 200;
  std::vector<std::future<void>> done;
  for (auto& c : callers) {
    for (int t = 0; t < kTasks; ++t) {
      // The handle is a parameter: a lambda's captures die with the lambda.
      auto run = [](Owned<Counter> counter) -> Task<void> {
        for (int i = 0; i < kCalls; ++i) {
          auto add = [](Counter& c) { ++c.value; };
          auto r = co_await counter.Call(add);
          EXPECT_TRUE(r.has_value());
        }
      };
      done.push_back(asio::co_spawn(c->io, run(counter), asio::use_future));
    }
  }
  for (auto& f : done) f.get();
  auto read = [](Counter& c) { return c.value; };
  // 4 loops * 8 tasks * 200 calls = 6400. The increments take no lock, so the total is exact only
  // if the owner runs them one at a time.
  EXPECT_EQ(Await(*callers[0], counter.Call(read)).value(), 4 * kTasks * kCalls);
}

// Each case ends the call by another path: Close fails it through the registry, a destroyed
// context drops the unrun Job whose destructor fails it, and a destroyed task frame fails it
// through the guard in RunOnOwner.
TEST(Owned, ClosedOrGoneOwnerFailsCalls) {
  Loop caller;
  auto read = [](Counter& c) { return c.value; };
  // Static, so that the lambdas can use it without a capture; it is shared by the cases and
  // therefore reset in each.
  static std::atomic<bool> slept{false};  // the call runs on the owner
  auto sleeps = [](Counter&) -> Task<Result<int>> {
    slept = true;
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(kAwait);
    co_return 0;
  };

  struct Case {
    const char* name;
    bool task;           // the call suspends on the owner
    bool destroy_owner;  // the owner's context is destroyed, else the bridge closed
  };
  for (const Case& c : {Case{"queued, closed", false, false}, Case{"queued, context destroyed", false, true},
                        Case{"running, context destroyed", true, true}}) {
    SCOPED_TRACE(c.name);
    auto owner = std::make_unique<Loop>();
    auto counter = MakeOwned<Counter>(owner->io.get_executor());
    slept = false;
    if (!c.task) owner->Stop();  // nothing runs there any more: calls stay queued
    std::future<Result<int>> pending = c.task ? asio::co_spawn(caller.io, counter.Call(sleeps), asio::use_future)
                                              : asio::co_spawn(caller.io, counter.Call(read), asio::use_future);
    if (c.task) {
      ASSERT_TRUE(zentra::testing::WaitUntil([] { return slept.load(); }));  // started on the owner
      owner->Stop();
    }
    // A stopped owner alone does not fail the call: it must still be waiting here, so that the
    // close or the destruction below is what ends it.
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    if (c.destroy_owner) {
      owner.reset();
    } else {
      counter.Close();
    }
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto r = pending.get();
    EXPECT_TRUE(!r && r.error() == ErrOwnerGone) << (r ? "value" : r.error().Text());
    // Only after a close: with the context destroyed, the handle still holds an executor that
    // refers to it, and a new call would use that executor.
    if (!c.destroy_owner) {
      auto again = Await(caller, counter.Call(read));
      EXPECT_TRUE(!again && again.error() == ErrOwnerGone);
      EXPECT_TRUE(counter.Closed());
    }
  }
}

TEST(Owned, CloseReleasesObjectOnOwner) {
  Loop owner, caller;
  struct Tracked {
    std::promise<std::thread::id>* gone;
    // Reports which thread ran the destructor. The object is built in place by make_shared, so
    // this runs once; a second set_value would throw.
    ~Tracked() { gone->set_value(std::this_thread::get_id()); }
  };
  std::promise<std::thread::id> gone;
  auto tracked = MakeOwned<Tracked>(owner.io.get_executor(), &gone);
  // The lambda's copy shares its state with the handle outside, so closing it takes the object
  // from both, and the last reference is posted to the owner.
  asio::post(caller.io, [tracked] { tracked.Close(); });
  EXPECT_EQ(gone.get_future().get(), owner.Id());
}

TEST(Owned, CancellingTheCaller) {
  Loop caller;
  struct Case {
    const char* name;
    bool started;  // the call runs on the owner when the caller is cancelled
  };
  for (const Case& c : {Case{"queued", false}, Case{"running", true}}) {
    SCOPED_TRACE(c.name);
    Loop owner;
    auto counter = MakeOwned<Counter>(owner.io.get_executor());
    // Declared after the owner, so an early return destroys it first; the abandoned promise makes
    // the future ready and the owner's thread can be joined.
    std::promise<void> release;
    if (!c.started) {
      // The owner is busy: the call waits in its queue.
      asio::post(owner.io, [f = release.get_future().share()] { f.wait(); });
    }
    static std::atomic<bool> waiting{false};  // the call runs on the owner
    waiting = false;
    auto waits = [](Counter&) -> Task<Result<int>> {
      waiting = true;
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      auto [ec] = co_await t.async_wait(kAwait);
      co_return ec == asio::error::operation_aborted ? 1 : 0;
    };
    asio::cancellation_signal cancel;
    auto pending = asio::co_spawn(caller.io, counter.Call(waits),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // The call has left the caller: work posted there after it has run.
    std::promise<void> left;
    asio::post(caller.io, [&left] { left.set_value(); });
    left.get_future().wait();
    if (c.started) {
      ASSERT_TRUE(zentra::testing::WaitUntil([] { return waiting.load(); }));
    }
    // Emitted on the caller's thread because a cancellation signal and its slot are not
    // thread-safe. Tasks from co_spawn react to terminal cancellation by default.
    asio::post(caller.io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    // In the queued case the owner is still blocked here, so the call can only end in time if
    // cancelling needs nothing from the owner.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto r = pending.get();
    if (c.started) {
      EXPECT_EQ(r.value(), 1);  // the timer on the owner saw the cancellation
    } else {
      EXPECT_TRUE(!r && r.error() == ErrCallCanceled);
    }
    // Frees the owner's thread for the read below; in the running case nobody waits on it.
    release.set_value();
    // The bridge still serves.
    auto read = [](Counter& c) { return c.value; };
    EXPECT_EQ(Await(caller, counter.Call(read)).value(), 0);
  }
}

TEST(Owned, PostRunsInOrderOnOwner) {
  Loop owner, caller;
  auto counter = MakeOwned<Counter>(owner.io.get_executor());
  std::promise<void> posted;
  asio::post(caller.io, [&] {
    for (int i = 0; i < 100; ++i) {
      // One post out of order spoils the count for good: if 1 ran before 0, it would see 0 and
      // skip, 0 would then make it 1, and 2 and later ones would skip too, leaving 1.
      counter.Post([i](Counter& c) {
        if (c.value == i) ++c.value;  // only in order does it reach 100
      });
    }
    posted.set_value();
  });
  // With all 100 posts queued, the read below lands behind them and sees the final count.
  posted.get_future().get();
  auto read = [](Counter& c) { return std::pair(c.value, std::this_thread::get_id()); };
  auto seen = Await(caller, counter.Call(read)).value();
  EXPECT_EQ(seen.first, 100);
}

}  // namespace
}  // namespace zentra::common::coro
