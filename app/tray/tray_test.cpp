// The tray menu as entries and as the QMenu handed to the tray icon: items
// by state, labels, checks, actions and the environment line. On an X
// display (app_tray_host runs it under Xvfb) the test starts a tray host of
// its own and the icon shows in it.
#include "app/tray/tray.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QSystemTrayIcon>

#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "app/common/test_application.h"
#include "app/l10n/app_localizations.h"
#include "app/testing/isolation.h"

namespace app::tray {
namespace {

class TrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::keepApplication<QApplication>();
    l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  }
};

std::vector<QString> labels(const QMenu& menu) {
  std::vector<QString> out;
  for (QAction* a : menu.actions()) out.push_back(a->isSeparator() ? "---" : a->text() + (a->isChecked() ? " [x]" : ""));
  return out;
}

TEST_F(TrayTest, StoppedAndRunningMenus) {
  models::TrayState state;
  state.port = 7890;
  state.autoLaunch = true;
  using K = TrayEntry::Kind;
  using A = common::TrayMenuItem::Action;
  EXPECT_EQ(trayEntries(state), (std::vector<TrayEntry>{
                                    {K::normal, "Show", false, false, A::show},
                                    {K::checkbox, "Auto launch", true, false, A::autoLaunch},
                                    {K::normal, "Copying environment variables", false, false, A::copyEnvVar},
                                    {K::separator, "", false, true, A::separator},
                                    {K::normal, "Exit", false, false, A::exit},
                                }));
  state.isStart = true;
  state.tunEnable = true;
  const auto running = trayEntries(state);
  ASSERT_EQ(running.size(), 8u);
  EXPECT_EQ(running[1], (TrayEntry{K::checkbox, "TUN", true, false, A::tun}));
  EXPECT_EQ(running[2], (TrayEntry{K::checkbox, "System proxy", false, false, A::systemProxy}));
  EXPECT_EQ(running[3].kind, K::separator);
  EXPECT_EQ(copyEnvText(7890), "export all_proxy=http://127.0.0.1:7890");
  EXPECT_EQ(copyEnvText(7891), "export all_proxy=http://127.0.0.1:7891");
}

TEST_F(TrayTest, SystemTrayMenuFollowsTheStateAndRunsItsActions) {
  std::unique_ptr<testing::TrayHost> host;
  if (QGuiApplication::platformName() == "xcb") {
    host = std::make_unique<testing::TrayHost>(qEnvironmentVariable("DISPLAY").toStdString());
    ASSERT_EQ(host->error(), "");
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 60000))
        << "the tray host took no tray selection";
  }
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    GTEST_SKIP() << "needs a tray host: the offscreen platform has none (app_tray_host runs this under Xvfb)";
  std::vector<std::string> calls;
  TrayHandlers h;
  h.show = [&] { calls.push_back("show"); };
  h.updateTun = [&] { calls.push_back("tun"); };
  h.updateSystemProxy = [&] { calls.push_back("systemProxy"); };
  h.updateAutoLaunch = [&] { calls.push_back("autoLaunch"); };
  h.exit = [&] { calls.push_back("exit"); };
  h.activeRender = [&] { calls.push_back("render"); };
  auto tray = SystemTray::create(h);
  ASSERT_TRUE(tray);

  models::TrayState state;
  state.port = 7891;
  tray->update(state);
  EXPECT_EQ(labels(*tray->menu()),
            (std::vector<QString>{"Show", "Auto launch", "Copying environment variables", "---", "Exit"}));
  EXPECT_EQ(tray->icon()->toolTip(), "Brindor");
  EXPECT_FALSE(tray->icon()->icon().isNull());
  EXPECT_TRUE(tray->icon()->isVisible());

  state.isStart = true;
  state.systemProxy = true;
  tray->update(state);
  EXPECT_EQ(labels(*tray->menu()), (std::vector<QString>{"Show", "TUN", "System proxy [x]", "---", "Auto launch",
                                                         "Copying environment variables", "---", "Exit"}));

  // A click on the TUN item runs its action, then makes rendering active.
  tray->menu()->actions()[1]->trigger();
  EXPECT_EQ(calls, (std::vector<std::string>{"tun", "render"}));
  calls.clear();
  tray->menu()->actions()[5]->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "export all_proxy=http://127.0.0.1:7891");
  tray->menu()->actions()[7]->trigger();
  EXPECT_EQ(calls, (std::vector<std::string>{"render", "exit", "render"}));

  // A left click on the icon shows the window.
  calls.clear();
  emit tray->icon()->activated(QSystemTrayIcon::Trigger);
  EXPECT_EQ(calls, (std::vector<std::string>{"show"}));

  // Its end while the application object stands: the icon leaves the host.
  tray.reset();
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace app::tray
