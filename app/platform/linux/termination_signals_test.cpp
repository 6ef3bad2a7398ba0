/*
 * Raises real signals and checks both ways out. The normal way is tested in this process, where
 * the queued call reaches a counting listener once the event loop turns. The fallback ends its
 * process, so it runs in a child: the same test binary started with a filter for BusyLoopChild and
 * an environment variable that switches that test on. The parent then judges the child by its exit
 * code, its output and a marker file.
 */
#include "app/platform/linux/termination_signals.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/common/exit_steps.h"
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
  // Only one application object may exist in a process, so one is made only when no other test has
  // left one.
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
      // raise returns after the handler has run on this thread, yet the count is still 0, because
      // the queued call needs a turn of the event loop.
      EXPECT_EQ(counter.terminations, 0);  // not from inside the handler
      ASSERT_TRUE(QTest::qWaitFor([&] { return counter.terminations == 1; }, 2000));
      // The handler reset itself: a second signal would end the process.
      struct sigaction now {};
      ::sigaction(sig, nullptr, &now);
      EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
    struct sigaction after {};
    ::sigaction(sig, nullptr, &after);
    // The inner scope has ended, so the destructor has already put the earlier handlers back.
    EXPECT_EQ(after.sa_handler, SIG_DFL);  // what was there before
  }
}

// The process the test below starts: its event loop never turns again after
// the signal, so only the bound can end it. The exit steps are stand-ins:
// one that is done, one that fails and one that never ends.
TEST(TerminationSignalsTest, BusyLoopChild) {
  // The variable both switches the child's part on and names the directory for its marker file. In
  // an ordinary run it is unset and the test is skipped.
  const QString dir = qEnvironmentVariable("QUARN_BUSY_EXIT_CHILD");
  if (dir.isEmpty()) GTEST_SKIP() << "started by ASignalEndsTheProcessWithZeroWhileTheEventLoopIsBusy";
  std::optional<common::TestApplication> app;
  if (QCoreApplication::instance() == nullptr) app.emplace();
  common::WindowExtManager channel;
  Counter counter;
  channel.addListener(&counter);
  // The directory is captured by value because the step runs on a thread of its own.
  common::setOffLoopExitStep(common::kRestoreDnsStep, [dir] {
    QFile f(dir + "/dns-restored");
    return f.open(QIODevice::WriteOnly);
  });
  common::setOffLoopExitStep(common::kClearProxyStep, [] { return false; });
  common::setOffLoopExitStep(common::kEndEngineStep, [] {
    // This step never returns, so it must run into kStepLimit; the return after the loop only
    // gives the lambda its bool type.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    return true;
  });
  // The shorter bound keeps the test quick, and its 500 ms is the figure the parent looks for in
  // the log.
  TerminationSignals handlers(channel, nullptr, std::chrono::milliseconds(500));
  ASSERT_EQ(std::raise(SIGTERM), 0);
  // Sleeping on the main thread keeps the queued "shouldTerminate" from being delivered.
  std::this_thread::sleep_for(std::chrono::seconds(60));  // the loop is busy
  ADD_FAILURE() << "the process still runs 60 s after SIGTERM";
}

TEST(TerminationSignalsTest, ASignalEndsTheProcessWithZeroWhileTheEventLoopIsBusy) {
  QTemporaryDir dir;
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QUARN_BUSY_EXIT_CHILD", dir.path());
  child.setProcessEnvironment(env);
  // The log lines and the test output may go to different streams; merging them lets one read find
  // both.
  child.setProcessChannelMode(QProcess::MergedChannels);
  QElapsedTimer clock;
  clock.start();
  child.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
              {QStringLiteral("--package=" QUARN_TEST_SOURCE_DIR), "--gtest_filter=TerminationSignalsTest.BusyLoopChild"});
  // The child needs about 500 ms for the bound and 1500 ms for the hanging step, so 30 s leaves
  // ample room on a slow machine. It is also shorter than the child's 60 s sleep.
  ASSERT_TRUE(child.waitForFinished(30000)) << "the child did not end within 30 s of its SIGTERM";
  const QString out = QString::fromUtf8(child.readAll());
  // Death by the signal itself would show as a crash exit, so this tells the orderly end from the
  // default action.
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << out.toStdString();
  EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
  // An earlier end would mean that the bound was not waited out.
  EXPECT_GE(clock.elapsed(), 500);
  for (const char* line : {"[APP] exit: the event loop did not end the app within 500 ms of a termination signal",
                           "[APP] exit: saving the settings: not possible without the event loop",
                           "[APP] exit: restoring the DNS servers: done", "[APP] exit: clearing the system proxy: failed",
                           "[APP] exit: ending the engine: did not end within 1500 ms"}) {
    // The three step lines cover one outcome each: done, failed and not ended in time. The last
    // also shows that a failed step does not stop the next.
    EXPECT_TRUE(out.contains(QString::fromLatin1(line))) << line << "\n" << out.toStdString();
  }
  EXPECT_TRUE(QFile::exists(dir.filePath("dns-restored")));
  EXPECT_FALSE(out.contains("still runs"));
}

}  // namespace
}  // namespace app::platform::linux
