#include "app/common/system.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <deque>
#include <latch>

#include "app/common/platform_fake.h"
#include "app/common/render.h"

namespace app::common {
namespace {

using enums::AuthorizeCode;
using Args = std::vector<std::string>;

// Answers with canned results and records every command.
class FakeRunner final : public CommandRunner {
 public:
  CommandResult run(const std::string& program, const Args& arguments) override {
    calls.push_back({program, arguments});
    if (answers.empty()) return {true, 0, "", ""};
    CommandResult r = answers.front();
    answers.pop_front();
    return r;
  }
  std::deque<CommandResult> answers;
  std::vector<std::pair<std::string, Args>> calls;
};

// A path with a space, both quotes, a dollar sign and a backslash.
const std::string kCore = "/Applications/My App's \"Box\"/$HOME\\x/QuarnCore";

CommandResult out(std::string text, int code = 0) { return {true, code, std::move(text), ""}; }

TEST(SystemMacTest, ChecksOwnerGroupAndSetuidWithStat) {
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
    FakeRunner runner;
    runner.answers = {out(c.statOutput)};
    System system(runner, PlatformPrograms{}, kCore, AdminForm::setuidRoot);
    EXPECT_EQ(system.checkIsAdmin(), c.admin) << c.statOutput;
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0].first, "/usr/bin/stat");
    EXPECT_EQ(runner.calls[0].second, (Args{"-f", "%Su:%Sg %Sp", kCore}));
  }
}

TEST(SystemMacTest, AuthorizesThroughOsascriptOnlyWhenNeeded) {
  FakeRunner runner;
  System system(runner, PlatformPrograms{}, kCore, AdminForm::setuidRoot);
  runner.answers = {out("root:admin -rwsr-xr-x")};
  EXPECT_EQ(system.authorizeCore(), AuthorizeCode::none);
  EXPECT_EQ(runner.calls.size(), 1u);

  runner.calls.clear();
  runner.answers = {out("me:staff -rwxr-xr-x"), out("")};
  EXPECT_EQ(system.authorizeCore(), AuthorizeCode::success);
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[1].first, "/usr/bin/osascript");
  EXPECT_EQ(runner.calls[1].second, (Args{"-e", authorizeAppleScript(), kCore}));
  EXPECT_EQ(authorizeAppleScript().find("QuarnCore"), std::string::npos);

  runner.answers = {out("me:staff -rwxr-xr-x"), {true, 1, "", "User canceled. (-128)"}};
  EXPECT_EQ(system.authorizeCore(), AuthorizeCode::error);
}

TEST(SystemLinuxTest, ChecksAndGrantsCapabilities) {
  struct Case {
    CommandResult getcap;
    bool admin;
  } cases[] = {
      {out(kCore + " cap_net_admin,cap_net_bind_service,cap_net_raw=ep\n"), true},
      {out(kCore + " cap_net_raw,cap_net_admin,cap_net_bind_service+eip"), true},
      {out(kCore + " cap_net_admin=ep"), false},
      {out(kCore + " cap_net_admin,cap_net_bind_service,cap_net_raw=p"), false},
      {out(""), false},
      {{false, -1, "", ""}, false},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.answers = {c.getcap};
    System system(runner, PlatformPrograms{}, kCore, AdminForm::fileCapabilities);
    EXPECT_EQ(system.checkIsAdmin(), c.admin) << c.getcap.standardOutput;
    EXPECT_EQ(runner.calls.at(0), (std::pair<std::string, Args>{"/usr/sbin/getcap", {kCore}}));
  }

  FakeRunner runner;
  runner.answers = {out(""), out("")};
  System system(runner, PlatformPrograms{}, kCore, AdminForm::fileCapabilities);
  EXPECT_EQ(system.authorizeCore(), AuthorizeCode::success);
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[1].first, "pkexec");
  EXPECT_EQ(runner.calls[1].second,
            (Args{"/usr/sbin/setcap", "cap_net_admin,cap_net_bind_service,cap_net_raw+ep", kCore}));

  runner.answers = {out(""), {true, 126, "", "dismissed"}};
  EXPECT_EQ(system.authorizeCore(), AuthorizeCode::error);
}

TEST(SystemTest, VersionFromTheRelease) {
  struct Case {
    AdminForm form;
    const char* release;
    int want;
  } cases[] = {
      {AdminForm::setuidRoot, "23.4.0\n", 14},
      {AdminForm::setuidRoot, "19.6.0", 10},
      {AdminForm::fileCapabilities, "6.1.0-18-amd64", 6},
      {AdminForm::fileCapabilities, "", 0},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.answers = {out(c.release)};
    System system(runner, PlatformPrograms{}, kCore, c.form);
    EXPECT_EQ(system.version(), c.want) << c.release;
    EXPECT_EQ(runner.calls.at(0).second, Args{"-r"});
  }
}

TEST(SystemTest, ExitAndBackGoThroughTheWindow) {
  FakeWindow window;
  FakeRunner runner;
  System system(runner, PlatformPrograms{}, kCore, AdminForm::setuidRoot);
  system.exit();
  system.back();  // no window: nothing happens
  EXPECT_FALSE(window.shown);
  system.setWindow(&window);
  system.back();
  EXPECT_EQ(window.shown, false);
  EXPECT_FALSE(window.exitStatus);
  system.exit();
  EXPECT_EQ(window.exitStatus, 0);
}

// Answers stat as a user-owned file and holds the prompt open until released.
class PromptRunner final : public CommandRunner {
 public:
  CommandResult run(const std::string& program, const Args&) override {
    if (program != "/usr/bin/osascript") return out("me:staff -rwxr-xr-x");
    ++prompts;
    worker = QThread::currentThread();
    release.wait();
    return out("");
  }
  std::atomic<int> prompts{0};
  std::atomic<QThread*> worker{nullptr};
  std::latch release{1};
};

TEST(SystemTest, AdministratorStepRunsOnAWorkerAndSharesAPendingPrompt) {
  PromptRunner runner;
  QThreadPool pool;
  System system(runner, PlatformPrograms{}, kCore, AdminForm::setuidRoot);
  QFuture<AuthorizeCode> first = system.authorizeCoreAsync(&pool);
  QFuture<AuthorizeCode> second = system.authorizeCoreAsync(&pool);  // while the prompt is up
  EXPECT_FALSE(first.isFinished());
  runner.release.count_down();
  EXPECT_EQ(first.result(), AuthorizeCode::success);
  EXPECT_EQ(second.result(), AuthorizeCode::success);
  EXPECT_EQ(runner.prompts, 1);
  EXPECT_NE(runner.worker.load(), QThread::currentThread());
  first.waitForFinished();  // a result is handed over a moment before the step counts as finished

  EXPECT_EQ(system.authorizeCoreAsync(&pool).result(), AuthorizeCode::success);  // a finished step is not reused
  EXPECT_EQ(runner.prompts, 2);
  EXPECT_FALSE(system.checkIsAdminAsync(&pool).result());
}

// The real runner hands every argument over unchanged, without a shell.
TEST(ProcessCommandRunnerTest, RecordingProgramSeesArgumentsIntact) {
  QTemporaryDir dir;
  const QString log = dir.filePath("args");
  const QString script = dir.filePath("stat");
  QFile f(script);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + log + "'; done\n"
           "echo 'root:admin -rwsr-xr-x'\n")
              .toUtf8());
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

  ProcessCommandRunner runner;
  PlatformPrograms programs;
  programs.stat = script.toStdString();
  System system(runner, programs, kCore, AdminForm::setuidRoot);
  EXPECT_TRUE(system.checkIsAdmin());

  QFile recorded(log);
  ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
  const QList<QByteArray> args = recorded.readAll().split('\0');
  ASSERT_EQ(args.size(), 4);  // three arguments and the empty tail
  EXPECT_EQ(args[0], "-f");
  EXPECT_EQ(args[1], "%Su:%Sg %Sp");
  EXPECT_EQ(args[2].toStdString(), kCore);

  EXPECT_FALSE(runner.run(dir.filePath("missing").toStdString(), {}).started);
}

}  // namespace
}  // namespace app::common
