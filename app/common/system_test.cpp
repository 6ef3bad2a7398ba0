/*
 * Drives `System` with a fake runner, form and window, so no real command or prompt is involved.
 * The runner hands out the queued answers in order and records its calls, which lets the tests
 * check both the results and the commands behind them. The form's `granted` flag stands for the
 * engine file's rights.
 */
#include "app/common/system.h"

#include <gtest/gtest.h>

#include "app/testing/fake_command_runner.h"
#include "app/testing/platform_fake.h"

namespace app::common {
namespace {

using enums::AuthorizeCode;

// Grants the rights on the second check, after one authorisation.
class FakeForm final : public SystemForm {
 public:
  int majorVersion(const std::string& release) const override { return release == "7" ? 7 : 0; }
  bool checkIsAdmin(CommandRunner&, const PlatformPrograms&, const std::string&) const override { return granted; }
  CommandResult authorize(CommandRunner& runner, const PlatformPrograms&, const std::string& path) const override {
    return runner.run("ask", {path});
  }
  // Set by the test alone: `authorize` leaves it unchanged, so even after a success the next
  // `authorizeCore` asks again until the test flips it.
  bool granted = false;
};

TEST(SystemTest, VersionAndAdministratorStepGoThroughTheForm) {
  testing::FakeCommandRunner runner;
  FakeForm form;
  System system(runner, PlatformPrograms{}, "/core", form);
  runner.answers = {testing::commandOutput("7\n"), testing::commandOutput("", 3)};
  EXPECT_EQ(system.version(), 7);
  EXPECT_EQ(runner.calls.at(0), (std::pair<std::string, std::vector<std::string>>{"uname", {"-r"}}));
  EXPECT_EQ(system.authorizeCore(), AuthorizeCode::error);  // the asking command failed
  EXPECT_EQ(system.authorizeCore(), AuthorizeCode::success);
  form.granted = true;
  EXPECT_EQ(system.authorizeCore(), AuthorizeCode::none);
  // One `uname` and two `ask` runs; the last `authorizeCore` found the rights and ran nothing.
  EXPECT_EQ(runner.calls.size(), 3u);
}

TEST(SystemTest, ExitAndBackGoThroughTheWindow) {
  testing::FakeWindow window;
  testing::FakeCommandRunner runner;
  FakeForm form;
  System system(runner, PlatformPrograms{}, "/core", form);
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

}  // namespace
}  // namespace app::common
