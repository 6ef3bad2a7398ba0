// The process runner against real child processes: a command that never
// ends is killed at its limit and reported, one the app's end cuts short is
// killed at once, and after that end no command starts.
#include "app/common/command_runner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace app::common {
namespace {

using namespace std::chrono_literals;

// A script that writes its process id to `pidFile` and then runs `rest`.
std::string script(const QTemporaryDir& dir, const QString& name, const std::string& rest) {
  const QString path = dir.filePath(name);
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(("#!/bin/sh\necho $$ > '" + dir.filePath(name + ".pid").toStdString() + "'\n" + rest + "\n").c_str());
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return path.toStdString();
}

long pidOf(const QTemporaryDir& dir, const QString& name) {
  QFile f(dir.filePath(name + ".pid"));
  return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLong() : 0;
}

bool gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0; }

TEST(CommandRunnerTest, ResultsOfEndedHangingAndMissingCommands) {
  QTemporaryDir dir;
  ProcessCommandRunner runner;
  struct Case {
    QString name;
    std::string body;
    std::chrono::milliseconds limit;
    bool started, timedOut;
    int exitCode;
    std::string out;
    const char* described;
  };
  const Case cases[] = {
      {"ok", "echo hello; echo warn >&2", 60s, true, false, 0, "hello\n", "exit 0"},
      // A service name in bytes that are not UTF-8 comes back well-formed.
      {"bytes", "printf 'Wi-Fi \\377\\n'", 60s, true, false, 0, "Wi-Fi \xEF\xBF\xBD\n", "exit 0"},
      {"fails", "exit 3", 60s, true, false, 3, "", "exit 3"},
      {"hangs", "echo partial; exec sleep 600", 1s, true, true, -1, "partial\n", "timed out after 1 s and was killed"},
      // Also one whose output is closed, so only the process's end can tell.
      {"hides", "exec sleep 600 >/dev/null 2>&1", 1500ms, true, true, -1, "",
       "timed out after 1500 ms and was killed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name.toStdString());
    const CommandResult r = runner.run(script(dir, k.name, k.body), {}, k.limit);
    EXPECT_EQ(r.started, k.started);
    EXPECT_EQ(r.timedOut, k.timedOut);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.exitCode, k.exitCode);
    EXPECT_EQ(r.standardOutput, k.out);
    EXPECT_EQ(describeFailure(r, k.limit), k.described);
    EXPECT_TRUE(gone(pidOf(dir, k.name)));  // a killed command is not left running
  }
  const CommandResult missing = runner.run(dir.filePath("none").toStdString(), {}, 5s);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(describeFailure(missing, 5s), "could not run");
  EXPECT_EQ(describeFailure(CommandResult{.started = true, .exitCode = -1, .standardOutput = "", .standardError = "", .timedOut = true}, 5s),
            "timed out after 5 s and was killed");
}

TEST(CommandRunnerTest, TheAppsEndKillsARunningCommandAndRefusesLaterOnes) {
  QTemporaryDir dir;
  ProcessCommandRunner runner;
  const std::string hang = script(dir, "hang", "exec sleep 600");
  CommandResult result;
  std::thread worker([&] { result = runner.run(hang, {}, 600s); });
  // Once the command runs (it wrote its process id), the app ends.
  EXPECT_TRUE(QTest::qWaitFor([&] { return pidOf(dir, "hang") > 0; }, 60000));
  const long pid = pidOf(dir, "hang");
  runner.cancelAll();
  worker.join();
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(describeFailure(result, 600s), "cut short by the app's end");
  EXPECT_TRUE(gone(pid));

  const CommandResult later = runner.run(script(dir, "later", "exit 0"), {});
  EXPECT_TRUE(later.cancelled);
  EXPECT_FALSE(later.started);
  EXPECT_FALSE(QFile::exists(dir.filePath("later.pid")));  // never run
}

}  // namespace
}  // namespace app::common
