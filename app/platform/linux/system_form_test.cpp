/*
 * Runs LinuxSystemForm through common::System with a FakeCommandRunner in place of the real
 * programs. Each test queues the answers the commands would give, calls System, and then compares
 * the result along with the recorded programs, arguments and time limits. Answers are used in the
 * order of the calls, so a queue also fixes which command comes first.
 */
#include "app/platform/linux/system_form.h"

#include <QSysInfo>

#include <gtest/gtest.h>

#include "app/testing/fake_command_runner.h"

namespace app::platform::linux {
namespace {

using enums::AuthorizeCode;
using common::CommandResult;
using common::PlatformPrograms;
using common::System;
using testing::commandOutput;
using Args = std::vector<std::string>;

// The space, dollar sign and backslash would be changed by a shell; the tests expect the path to
// arrive as one untouched argument. The space also checks that the path is cut from getcap's text
// before it is split.
const std::string kCore = "/opt/My App/$HOME\\x/QuarnCore";
const LinuxSystemForm kForm;

// Not a Mac: the update manifest is read for Intel's "amd", and no command runs.
TEST(LinuxSystemFormTest, ProcessorKindIsAmdWithoutAsking) {
  testing::FakeCommandRunner runner;
  // The queued answer differs from the expected "amd", so a form that did ask would be noticed.
  runner.answers = {commandOutput("arm64")};
  EXPECT_EQ(System(runner, PlatformPrograms{}, kCore, kForm).macOSArchitecture(), "amd");
  EXPECT_TRUE(runner.calls.empty());
}

TEST(LinuxSystemFormTest, ChecksAndGrantsCapabilities) {
  // The rows accept both operators, another order of names and an extra flag. They refuse a
  // missing capability, permitted without effective, empty output and a command that did not
  // start.
  struct Case {
    CommandResult getcap;
    bool admin;
  } cases[] = {
      {commandOutput(kCore + " cap_net_admin,cap_net_bind_service,cap_net_raw=ep\n"), true},
      {commandOutput(kCore + " cap_net_raw,cap_net_admin,cap_net_bind_service+eip"), true},
      {commandOutput(kCore + " cap_net_admin=ep"), false},
      {commandOutput(kCore + " cap_net_admin,cap_net_bind_service,cap_net_raw=p"), false},
      {commandOutput(""), false},
      {{false, -1, "", ""}, false},
  };
  for (const auto& c : cases) {
    testing::FakeCommandRunner runner;
    runner.answers = {c.getcap};
    System system(runner, PlatformPrograms{}, kCore, kForm);
    EXPECT_EQ(system.checkIsAdmin(), c.admin) << c.getcap.standardOutput;
    EXPECT_EQ(runner.calls.at(0), (std::pair<std::string, Args>{"/usr/sbin/getcap", {kCore}}));
  }

  testing::FakeCommandRunner runner;
  // The first answer is for the getcap check and shows no capabilities, so authorizeCore goes on
  // to the grant, which takes the second.
  runner.answers = {commandOutput(""), commandOutput("")};
  System system(runner, PlatformPrograms{}, kCore, kForm);
  EXPECT_EQ(system.authorizeCore(), AuthorizeCode::success);
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[1].first, "pkexec");
  EXPECT_EQ(runner.calls[1].second,
            (Args{"/usr/sbin/setcap", "cap_net_admin,cap_net_bind_service,cap_net_raw+ep", kCore}));

  // The check has a command's limit; the password prompt has the user's.
  EXPECT_EQ(runner.limits, (std::vector<std::chrono::milliseconds>{common::CommandRunner::kLimit,
                                                                    common::CommandRunner::kPromptLimit}));

  runner.answers = {commandOutput(""), {true, 126, "", "dismissed"}};
  // The command started but ended with a nonzero code, which must not count as a grant.
  EXPECT_EQ(system.authorizeCore(), AuthorizeCode::error);
  // A prompt nobody answered within its limit was killed: no grant.
  runner.answers = {commandOutput(""), {.started = true, .exitCode = 0, .standardOutput = "", .standardError = "", .timedOut = true}};
  // The answer has started set and exit code 0, so only timedOut tells it apart from a success.
  EXPECT_EQ(system.authorizeCore(), AuthorizeCode::error);
}

TEST(LinuxSystemFormTest, VersionFromTheKernelRelease) {
  for (auto [release, want] : {std::pair{"6.1.0-18-amd64", 6}, {"", 0}}) {
    testing::FakeCommandRunner runner;
    runner.answers = {commandOutput(release)};
    EXPECT_EQ(System(runner, PlatformPrograms{}, kCore, kForm).version(), want) << release;
  }
  // At start-up the release is read from the kernel itself: the same number, no command.
  testing::FakeCommandRunner runner;
  // The fake answers with this machine's own release, so the number from the command and the one
  // read directly can be compared.
  runner.answers = {commandOutput(QSysInfo::kernelVersion().toStdString())};
  System system(runner, PlatformPrograms{}, kCore, kForm);
  const int version = system.version();
  EXPECT_GT(version, 0);
  // The call made by version() is dropped, so that an empty list proves runningVersion() ran no
  // command.
  runner.calls.clear();
  EXPECT_EQ(system.runningVersion(), version);
  EXPECT_TRUE(runner.calls.empty());
}

}  // namespace
}  // namespace app::platform::linux
