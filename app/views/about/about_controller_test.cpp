// The about page's tap detector on a virtual clock, and the badge.
#include "app/views/about/about_controller.h"

#include <QRegularExpression>
#include <QSignalSpy>

#include "app/common/base/secret_store.h"
#include "app/common/package_info.h"
#include "app/views/application_setting/settings_file_fixture.h"

namespace app::views::about {
namespace {

using std::chrono::milliseconds;

class AboutTest : public testing::SettingsFileFixture {
 protected:
  void SetUp() override { common::installSecretStore(std::make_shared<common::MemorySecretStore>()); }
  // The hooks write into the fixture, so toasts and checks outlive the controller and add up over
  // several of them.
  std::unique_ptr<AboutController> make() {
    AboutHooks h;
    h.notify = [this](const QString& t) { toasts << t; };
    h.checkUpdate = [this] {
      ++checks;
      return QtFuture::makeReadyFuture();
    };
    return std::make_unique<AboutController>(providers.config.appSetting, clock, common::appVersion(), std::move(h));
  }
  // The clock moves only between taps, so an unfinished run returns with its timer pending: four
  // taps at 200 ms advance it by 600 ms.
  void taps(AboutController& c, int n, milliseconds gap = milliseconds(200)) {
    for (int i = 0; i < n; ++i) {
      if (i > 0) testing::advance(clock, gap);
      c.handleTap();
    }
  }

  QStringList toasts;
  int checks = 0;
};

TEST_F(AboutTest, TapsAsATable) {
  struct Case {
    const char* name;
    std::function<void(AboutController&)> run;
    int toasts;
    int count;
  };
  // Gaps of 999 ms stay 1 ms inside the window although five taps span 3996 ms, so the first case
  // fails if the window ran from the first tap. Ten taps reach the limit at the fifth and the
  // tenth, hence two toasts.
  const std::vector<Case> cases{
      {"five quick", [this](AboutController& c) { taps(c, 5, milliseconds(999)); }, 1, 0},
      {"four, a pause, one",
       [this](AboutController& c) {
         taps(c, 4);
         // The full 1000 ms lets the timer fire and clear the count of four, so the next tap
         // counts as the first.
         testing::advance(clock, milliseconds(1000));
         c.handleTap();
       },
       0, 1},
      {"ten quick", [this](AboutController& c) { taps(c, 10); }, 2, 0},
  };
  for (const Case& k : cases) {
    toasts.clear();
    auto c = make();
    k.run(*c);
    EXPECT_EQ(toasts.size(), k.toasts) << k.name;
    EXPECT_EQ(c->tapCount(), k.count) << k.name;
  }
  // Only the last case's toasts are left here; value gives an empty string, not a failed
  // assertion, if there are none.
  EXPECT_EQ(toasts.value(0), "Developer mode is enabled.");
  EXPECT_TRUE(providers.config.appSetting.value().developerMode);
  saved();
  EXPECT_TRUE(preferences.getConfig().value().value().appSetting.developerMode);
}

TEST_F(AboutTest, FiveTapsWithTheModeOnToastButSaveNothing) {
  providers.config.appSetting.updateState([](models::AppSettingProps s) {
    s.developerMode = true;
    return s;
  });
  saved();
  // Made after the setup's own write, so it counts only changes caused by the taps.
  QSignalSpy changed(&providers.config.appSetting, &common::StateNode::changed);
  auto c = make();
  taps(*c, 5);
  EXPECT_EQ(toasts.size(), 1);
  EXPECT_EQ(changed.count(), 0);
}

TEST_F(AboutTest, ClosingWithAResetPendingCancelsIt) {
  auto c = make();
  taps(*c, 2);
  EXPECT_TRUE(c->resetPending());
  // Compared as a difference, since the clock may hold other timers; two taps leave just one of
  // the controller's.
  const std::size_t before = clock.pending();
  c.reset();
  EXPECT_EQ(clock.pending(), before - 1);
  testing::advance(clock, milliseconds(2000));  // nothing fires on a gone page
}

TEST_F(AboutTest, BadgeAndUpdateCheck) {
  auto c = make();
  // The built version: "v" and the project's version, never "v" alone.
  EXPECT_FALSE(common::appVersion().empty());
  EXPECT_EQ(c->versionText(), QString::fromStdString("v" + common::appVersion()));
  // Anchored at both ends, so 1.2.3 without the "v" or v1.2.3-rc would fail.
  EXPECT_TRUE(QRegularExpression(R"(^v\d+\.\d+\.\d+$)").match(c->versionText()).hasMatch()) << c->versionText().toStdString();
  c->checkUpdate();
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace app::views::about
