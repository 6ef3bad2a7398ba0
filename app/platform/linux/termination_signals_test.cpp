#include "app/platform/linux/termination_signals.h"

#include <QCoreApplication>
#include <QTest>

#include <csignal>
#include <optional>

#include <gtest/gtest.h>

#include "app/common/test_application.h"
#include "app/common/window_ext.h"

namespace app::platform::linux {
namespace {

struct Counter : common::WindowExtListener {
  int terminations = 0;
  void onShouldTerminate() override { ++terminations; }
};

TEST(TerminationSignalsTest, EachSignalBecomesOneShouldTerminateOnTheEventLoop) {
  std::optional<common::TestApplication> app;
  if (QCoreApplication::instance() == nullptr) app.emplace();
  common::WindowExtManager channel;
  Counter counter;
  channel.addListener(&counter);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    counter.terminations = 0;
    {
      TerminationSignals handlers(channel);
      ASSERT_EQ(std::raise(sig), 0);
      EXPECT_EQ(counter.terminations, 0);  // not from inside the handler
      ASSERT_TRUE(QTest::qWaitFor([&] { return counter.terminations == 1; }, 2000));
      // The handler reset itself: a second signal would end the process.
      struct sigaction now {};
      ::sigaction(sig, nullptr, &now);
      EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
    struct sigaction after {};
    ::sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);  // what was there before
  }
}

}  // namespace
}  // namespace app::platform::linux
