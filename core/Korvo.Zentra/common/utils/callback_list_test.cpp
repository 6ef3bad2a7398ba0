#include "common/utils/callback_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zentra::common::utils {
namespace {

TEST(CallbackList, EmitRegisterClose) {
  // Run calls inline so the test sees them at once.
  CallbackList<int> cb([](std::function<void()> f) { f(); });
  cb.Emit(1);  // nobody registered: nothing happens
  std::vector<int> got;
  auto c1 = cb.Register([&](int v) { got.push_back(v); });
  auto c2 = cb.Register([&](int v) { got.push_back(v * 10); });
  cb.Emit(2);
  EXPECT_EQ(got, (std::vector<int>{2, 20}));
  c1->Close();
  c1->Close();  // a second close removes nothing more
  cb.Emit(3);
  EXPECT_EQ(got, (std::vector<int>{2, 20, 30}));
}

TEST(CallbackList, DefaultRunsOnOtherThreads) {
  CallbackList<int> cb;
  std::mutex mu;
  std::condition_variable cv;
  int sum = 0;
  auto c = cb.Register([&](int v) {
    std::lock_guard lock(mu);
    sum += v;
    cv.notify_all();
  });
  cb.Emit(5);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return sum == 5; }));
}

}  // namespace
}  // namespace zentra::common::utils
