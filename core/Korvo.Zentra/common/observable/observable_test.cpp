#include "common/observable/observable.h"

#include <gtest/gtest.h>

#include <thread>

namespace zentra::common::observable {
namespace {

// How long a reader waits for an item that must come.
constexpr std::chrono::seconds kBound{10};

TEST(Observable, DeliversInOrderToEverySubscriberSubscribedInTime) {
  Observable<int> obs(100);
  obs.Publish(0);  // nobody yet
  auto a = *obs.Subscribe();
  auto b = *obs.Subscribe();
  std::thread writer([&] {
    for (int i = 1; i <= 50; ++i) obs.Publish(i);
  });
  for (int i = 1; i <= 50; ++i) {
    EXPECT_EQ(a->NextFor(kBound), i);
    EXPECT_EQ(b->NextFor(kBound), i);
  }
  writer.join();
  EXPECT_EQ(a->NextFor(std::chrono::milliseconds(1)), std::nullopt);
}

TEST(Observable, StalledSubscriberIsDroppedWithoutStallingOthers) {
  std::size_t dropped = 0;
  Observable<int> obs(3, [&](std::size_t n) { dropped += n; });
  auto stalled = *obs.Subscribe();
  auto reader = *obs.Subscribe();
  for (int i = 0; i < 10; ++i) {
    obs.Publish(i);
    EXPECT_EQ(reader->NextFor(kBound), i);  // the reader keeps getting every item
  }
  EXPECT_EQ(dropped, 1u);
  EXPECT_TRUE(stalled->Closed());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stalled->TryNext(), i);  // what it had is kept
  EXPECT_EQ(stalled->Next(), std::nullopt);  // closed: returns at once
}

// A reader that polls: told of every item and of the close, never blocked.
TEST(Observable, NotifiedReaderTakesItemsWithoutWaiting) {
  Observable<int> obs(10);
  auto s = *obs.Subscribe();
  obs.Publish(1);
  int told = 0;
  s->SetNotify([&] { ++told; });
  EXPECT_EQ(told, 1);  // an item was already waiting
  obs.Publish(2);
  EXPECT_EQ(told, 2);
  EXPECT_EQ(s->TryNext(), 1);
  EXPECT_EQ(s->TryNext(), 2);
  EXPECT_EQ(s->TryNext(), std::nullopt);
  obs.UnSubscribe(s);
  EXPECT_EQ(told, 3);
  EXPECT_TRUE(s->Closed());
}

TEST(Observable, UnsubscribeTwiceAndClose) {
  Observable<int> obs(10);
  auto s = *obs.Subscribe();
  obs.UnSubscribe(s);
  obs.UnSubscribe(s);
  EXPECT_TRUE(s->Closed());
  obs.Close();
  auto again = obs.Subscribe();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "observable is closed");
}

}  // namespace
}  // namespace zentra::common::observable
