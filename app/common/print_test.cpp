/*
 * Checks when lines reach the receiver and on which thread it runs. The tests share the
 * process-wide logger, so each one installs its own receiver and the fixture removes it
 * afterwards.
 */
#include "app/common/print.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "app/common/test_application.h"

namespace app::common {
namespace {

class CommonPrintTest : public ::testing::Test {
 protected:
  // The receivers capture the fixture or locals of a test, and must not outlive them in the shared
  // logger.
  void TearDown() override { commonPrint().setReceiver({}); }
  std::vector<models::Log> logs;
};

TEST_F(CommonPrintTest, HandsRecordsToTheReceiverOnceInstalled) {
  commonPrint().log("before");  // console only
  commonPrint().setReceiver([this](const models::Log& l) { logs.push_back(l); });
  commonPrint().log("pause");
  commonPrint().log("authorize core failed: x", enums::LogLevel::error);
  // Of the four lines, only the two logged while the receiver was installed are counted.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].payload, "[APP] pause");
  EXPECT_EQ(logs[0].logLevel, enums::LogLevel::info);
  EXPECT_EQ(logs[1].logLevel, enums::LogLevel::error);
  EXPECT_TRUE(std::regex_match(logs[0].dateTime, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << logs[0].dateTime;
  commonPrint().setReceiver({});
  commonPrint().log("after");
  EXPECT_EQ(logs.size(), 2u);
}

TEST_F(CommonPrintTest, LinesFromWorkersReachTheReceiverOnItsThread) {
  TestApplication app;
  auto context = std::make_unique<QObject>();
  std::vector<QThread*> threads;
  commonPrint().setReceiver(
      [&](const models::Log& l) {
        logs.push_back(l);
        threads.push_back(QThread::currentThread());
      },
      context.get());
  // Joining first means the line has been logged, and its call queued, before the checks run.
  std::thread([] { commonPrint().log("from worker"); }).join();
  EXPECT_TRUE(logs.empty());  // queued, not run on the worker
  // Queued calls run only when this thread handles its events.
  QCoreApplication::processEvents();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].payload, "[APP] from worker");
  EXPECT_EQ(threads[0], QThread::currentThread());

  context.reset();  // the owner is gone: lines go to the console only
  std::thread([] { commonPrint().log("dropped"); }).join();
  // Covers the context's own thread too, where a living context would get a direct call.
  commonPrint().log("dropped too");
  QCoreApplication::processEvents();
  EXPECT_EQ(logs.size(), 1u);
}

}  // namespace
}  // namespace app::common
