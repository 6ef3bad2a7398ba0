/*
 * Drives the macOS form through a `System` with scripted command runners, so no test changes a
 * real file's owner or shows a prompt. The fake runner hands out queued answers and records its
 * calls, which lets the tests compare programs and arguments exactly. Two other runners note the
 * thread they run on, and one of them also blocks, to test the asynchronous calls. The last test
 * starts a real process to see what arrives at the other end.
 */
#include "app/platform/macos/system_form.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <latch>

#include "app/testing/fake_command_runner.h"

namespace app::platform::macos {
namespace {

using enums::AuthorizeCode;
using common::CommandResult;
using common::PlatformPrograms;
using common::System;
using testing::commandOutput;
using Args = std::vector<std::string>;

// A path with a space, both quotes, a dollar sign and a backslash.
const std::string kCore = "/Applications/My App's \"Box\"/$HOME\\x/QuarnCore";
// The form has no fields, so all the tests can share one constant instance.
const MacSystemForm kForm;

TEST(MacSystemFormTest, ChecksOwnerGroupAndSetuidWithStat) {
  // Blanks around the output are ignored, and the setuid bit counts only together with root:admin:
  // "user:staff -rwsr-xr-x" is refused although it contains "rws". Empty output means no.
  struct Case {
    const char* statOutput;
    bool admin;
  } cases[] = {
      {"root:admin -rwsr-xr-x\n", true},
      {"  root:admin -rwsr-sr-x  ", true},
      {"root:admin -rwxr-xr-x", false},
      {"user:staff -rwsr-xr-x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A new runner for each row keeps its recorded calls at exactly one.
    testing::FakeCommandRunner runner;
    runner.answers = {commandOutput(c.statOutput)};
    System system(runner, PlatformPrograms{}, kCore, kForm);
    EXPECT_EQ(system.checkIsAdmin(), c.admin) << c.statOutput;
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0].first, "/usr/bin/stat");
    // The path must arrive as a single argument with its quotes and backslash unchanged.
    EXPECT_EQ(runner.calls[0].second, (Args{"-f", "%Su:%Sg %Sp", kCore}));
  }
}

TEST(MacSystemFormTest, AuthorizesThroughOsascriptOnlyWhenNeeded) {
  testing::FakeCommandRunner runner;
  System system(runner, PlatformPrograms{}, kCore, kForm);
  // The rights are already there, so the single call is the stat check and no prompt follows.
  runner.answers = {commandOutput("root:admin -rwsr-xr-x")};
  EXPECT_EQ(system.authorizeCore(), AuthorizeCode::none);
  EXPECT_EQ(runner.calls.size(), 1u);

  runner.calls.clear();
  // Answers are used in order: stat reports an ordinary owner, then osascript succeeds with empty
  // output.
  runner.answers = {commandOutput("me:staff -rwxr-xr-x"), commandOutput("")};
  EXPECT_EQ(system.authorizeCore(), AuthorizeCode::success);
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[1].first, "/usr/bin/osascript");
  EXPECT_EQ(runner.calls[1].second, (Args{"-e", authorizeAppleScript(), kCore}));
  // The path travels as a separate argument. Inside the script text, its double quote could end an
  // AppleScript string early.
  EXPECT_EQ(authorizeAppleScript().find("QuarnCore"), std::string::npos);

  // The prompt program started but ended with status 1, as after a cancel, and that is an error.
  runner.answers = {commandOutput("me:staff -rwxr-xr-x"), {true, 1, "", "User canceled. (-128)"}};
  EXPECT_EQ(system.authorizeCore(), AuthorizeCode::error);
}

TEST(MacSystemFormTest, VersionFromTheDarwinRelease) {
  // Only the first number counts: 23 - 9 = 14, while 19 is below 20 and gives 10. Empty text gives
  // 0.
  for (auto [release, want] : {std::pair{"23.4.0\n", 14}, {"19.6.0", 10}, {"", 0}}) {
    testing::FakeCommandRunner runner;
    runner.answers = {commandOutput(release)};
    EXPECT_EQ(System(runner, PlatformPrograms{}, kCore, kForm).version(), want) << release;
    EXPECT_EQ(runner.calls.at(0).second, Args{"-r"});
  }
}

// The processor kind of the update manifest, from `uname -m` on macOS; any
// other answer, a failed command or another platform is Intel's "amd".
TEST(MacSystemFormTest, ProcessorKindFromUnameOnAWorker) {
  // The right text is not enough: "arm64" with exit status 1 still gives "amd", and so does a
  // command that never started.
  struct Case {
    CommandResult uname;
    const char* kind;
  } cases[] = {
      {commandOutput("arm64\n"), "arm"},
      {commandOutput("  arm64 "), "arm"},
      {commandOutput("x86_64\n"), "amd"},
      {commandOutput("arm64", 1), "amd"},
      {commandOutput(""), "amd"},
      {{false, -1, "", ""}, "amd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uname.standardOutput + " exit " + std::to_string(c.uname.exitCode));
    testing::FakeCommandRunner runner;
    runner.answers = {c.uname};
    PlatformPrograms programs;
    programs.uname = "/usr/bin/uname";
    System system(runner, programs, kCore, kForm);
    EXPECT_EQ(system.macOSArchitecture(), c.kind);
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0], (std::pair<std::string, Args>{"/usr/bin/uname", {"-m"}}));
  }
  // Asked on a worker: the command never runs on the caller's thread.
  struct ThreadRecorder final : common::CommandRunner {
    // Written on the worker and read on the test's thread, hence atomic. Null means the command
    // has not run.
    std::atomic<QThread*> thread{nullptr};

   protected:
    CommandResult runFor(const std::string&, const Args&, std::chrono::milliseconds) override {
      thread = QThread::currentThread();
      return commandOutput("arm64\n");
    }
  } recorder;
  QThreadPool pool;
  System system(recorder, PlatformPrograms{}, kCore, kForm);
  EXPECT_EQ(system.macOSArchitectureAsync(&pool).result(), "arm");
  // Needed before the next check, which a command that never ran would also pass, as null differs
  // from the current thread.
  EXPECT_NE(recorder.thread.load(), nullptr);
  EXPECT_NE(recorder.thread.load(), QThread::currentThread());
}

// Answers stat as a user-owned file and holds the prompt open until released.
class PromptRunner final : public common::CommandRunner {
 public:
  std::atomic<int> prompts{0};
  std::atomic<QThread*> worker{nullptr};
  // Keeps the prompt pending for exactly as long as the test wants, without sleeping.
  std::latch release{1};

 protected:
  CommandResult runFor(const std::string& program, const Args&, std::chrono::milliseconds) override {
    if (program != "/usr/bin/osascript") return commandOutput("me:staff -rwxr-xr-x");
    ++prompts;
    worker = QThread::currentThread();
    release.wait();
    return commandOutput("");
  }
};

TEST(MacSystemFormTest, AdministratorStepRunsOnAWorkerAndSharesAPendingPrompt) {
  PromptRunner runner;
  QThreadPool pool;
  System system(runner, PlatformPrograms{}, kCore, kForm);
  QFuture<AuthorizeCode> first = system.authorizeCoreAsync(&pool);
  QFuture<AuthorizeCode> second = system.authorizeCoreAsync(&pool);  // while the prompt is up
  // True whatever the timing, because the prompt cannot return before the latch is released.
  EXPECT_FALSE(first.isFinished());
  runner.release.count_down();
  EXPECT_EQ(first.result(), AuthorizeCode::success);
  EXPECT_EQ(second.result(), AuthorizeCode::success);
  EXPECT_EQ(runner.prompts, 1);
  EXPECT_NE(runner.worker.load(), QThread::currentThread());
  first.waitForFinished();  // a result is handed over a moment before the step counts as finished

  // A latch stays open once counted down, so this second prompt returns without waiting.
  EXPECT_EQ(system.authorizeCoreAsync(&pool).result(), AuthorizeCode::success);  // a finished step is not reused
  EXPECT_EQ(runner.prompts, 2);
  // The runner's stat answer is fixed, so the file still looks user-owned after the successful
  // step.
  EXPECT_FALSE(system.checkIsAdminAsync(&pool).result());
}

// The real runner hands every argument over unchanged, without a shell.
TEST(MacSystemFormTest, RecordingProgramSeesArgumentsIntact) {
  QTemporaryDir dir;
  const QString log = dir.filePath("args");
  const QString script = dir.filePath("stat");
  QFile f(script);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Each argument is logged with a NUL behind it. A process argument cannot contain NUL, so
  // splitting at it is exact whatever the path holds.
  f.write(("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + log + "'; done\n"
           "echo 'root:admin -rwsr-xr-x'\n")
              .toUtf8());
  // Closing flushes the script to disk before it is executed.
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

  common::ProcessCommandRunner runner;
  PlatformPrograms programs;
  programs.stat = script.toStdString();
  System system(runner, programs, kCore, kForm);
  EXPECT_TRUE(system.checkIsAdmin());

  QFile recorded(log);
  ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
  const QList<QByteArray> args = recorded.readAll().split('\0');
  ASSERT_EQ(args.size(), 4);  // three arguments and the empty tail
  EXPECT_EQ(args[0], "-f");
  EXPECT_EQ(args[1], "%Su:%Sg %Sp");
  EXPECT_EQ(args[2].toStdString(), kCore);

  // A program that does not exist is reported through `started`, not by an exception.
  EXPECT_FALSE(runner.run(dir.filePath("missing").toStdString(), {}).started);
}

}  // namespace
}  // namespace app::platform::macos
