// The settings screens against the real engine, inside a network namespace
// of the test's own (the ctest entry app_root_tools_engine runs them under
// `unshare -rn` and Xvfb; elsewhere they skip). The engine's REST controller
// is on at 127.0.0.1:9090, and the checks read it: the mode switched by a
// global hot key pressed while another X client has focus, the proxy
// started by one, the exit or hide on closing the window, and the
// connections closed after a node pick.
#include "app/tools_setup.h"

#include <QDir>
#include <QGuiApplication>
#include <QNetworkProxy>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "app/common/color_scheme.h"
#include "app/home/window_manager.h"
#include "app/hotkeys/hot_keys.h"
#include "app/node_wiring.h"
#include "app/testing/isolation.h"
#include "app/testing/http_server.h"
#include "app/testing/real_engine.h"
#include "app/views/application_setting/application_setting_controller.h"
#include "app/views/hotkey/hotkey_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/widgets/widget_kit.h"

namespace app {
namespace {

constexpr const char* kRest = "http://127.0.0.1:9090";

class ToolsEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { common::keepApplication<QGuiApplication>(); }
  void SetUp() override {
    if (!testing::onlyLoopback()) GTEST_SKIP() << "needs a network namespace of its own (ctest app_root_tools_engine)";
    app = std::make_unique<testing::RealEngineApp>(
        QUARNCORE_PATH, R"("external-controller":"127.0.0.1:9090","rule":["MATCH,DIRECT"])",
        [this](state::GlobalState& g) {
          g.config.patchKorvoConfig.externalController = enums::ExternalControllerStatus::open;
          g.config.appSetting.autoRun = autoRun;
          models::Profile profile;
          profile.id = "p1";
          g.config.profiles.push_back(profile);
          g.config.currentProfileId = "p1";
        });
    ASSERT_EQ(app->start(), "");
  }

  /// A program run to its end while the app's loop and clock move on; its output.
  QByteArray run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    EXPECT_TRUE(poll([&] { return p.state() == QProcess::NotRunning; })) << program.toStdString();
    return p.readAllStandardOutput();
  }
  /// The engine's REST answer; curl is waited for in place, as nothing of ours serves it.
  nlohmann::json rest(const QString& path) {
    QProcess p;
    p.start("curl", {"-s", "--noproxy", "*", "-m", "5", QString(kRest) + path});
    p.waitForFinished(10000);
    return nlohmann::json::parse(p.readAllStandardOutput().toStdString(), nullptr, false);
  }
  bool mixedListens() {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, app->mixed);
    return probe.waitForConnected(2000);
  }
  /// Binds `action` to ctrl+alt+k through the hot-key screen's recorder, and registers the list with X.
  void bindCtrlAltK(hotkeys::HotKeyManager& keys, const char* action) {
    views::hotkey::HotKeyHooks hooks;
    hooks.updateOrAdd = [this](const models::HotKeyAction& a) { app->controller->updateOrAddHotKeyAction(a); };
    views::hotkey::HotKeyController screen(app->providers->config.hotKeyActions, std::move(hooks));
    screen.openRecorder(action);
    for (quint32 code : {29u + 8, 56u + 8, 37u + 8}) screen.keyPressed(code);
    screen.confirm();
    keys.deliver(app->providers->config.hotKeyActions.value());
    ASSERT_EQ(keys.lastError(), "");
    ASSERT_EQ(keys.registered().size(), 1u);
  }
  /// Another X client's window, focused.
  void focusAnotherClient(QProcess& other) {
    other.start("xmessage", {"-name", "other-client", "another client"});
    ASSERT_TRUE(other.waitForStarted());
    run("xdotool", {"search", "--sync", "--limit", "1", "--name", "other-client", "windowfocus", "--sync"});
  }

  /// Waits in real time for `done` while the loop runs and the virtual clock
  /// stands (its timers would set the profile up again, ending connections).
  bool poll(const std::function<bool()>& done) {
    return core::testing::waitUntil([&] {
      testing::settle();
      return done();
    }, std::chrono::seconds(10));
  }
  /// Lets the loop and the engine run for a short while.
  void pause() {
    QElapsedTimer t;
    t.start();
    poll([&] { return t.elapsed() > 500; });
  }

  bool autoRun = false;
  std::unique_ptr<testing::RealEngineApp> app;
};

TEST_F(ToolsEngineTest, AGlobalHotKeySwitchesTheModeWhileAnotherClientHasFocus) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display";
  auto backend = hotkeys::makeX11Backend();
  hotkeys::HotKeyManager keys(*backend, hotKeyHandlers(*app->controller));
  bindCtrlAltK(keys, "mode");
  ASSERT_EQ(rest("/configs")["mode"], "rule");
  QProcess other;
  focusAnotherClient(other);
  run("xdotool", {"key", "ctrl+alt+k"});
  ASSERT_TRUE(poll([&] { return app->providers->config.patchKorvoConfig.value().mode == enums::Mode::global; }));
  testing::advance(app->clock, std::chrono::milliseconds(600));  // the live settings' debounce
  EXPECT_TRUE(poll([&] { return rest("/configs")["mode"] == "global"; }))
      << rest("/configs").dump() << " app mode " << enums::memberName(app->providers->config.patchKorvoConfig.value().mode);
  other.kill();
  other.waitForFinished();
}

TEST_F(ToolsEngineTest, AHotKeyBoundToStartStartsTheProxy) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display";
  testing::HttpServer web([](const testing::ServedRequest&) { return testing::HttpServer::reply(200, "served"); });
  auto backend = hotkeys::makeX11Backend();
  hotkeys::HotKeyManager keys(*backend, hotKeyHandlers(*app->controller));
  bindCtrlAltK(keys, "start");
  ASSERT_FALSE(app->providers->app.runTime.value());
  run("xdotool", {"key", "ctrl+alt+k"});
  ASSERT_TRUE(poll([&] { return app->providers->app.runTime.value().has_value(); }));
  ASSERT_TRUE(poll([&] { return mixedListens(); }));
  const QByteArray body = run("curl", {"-s", "-m", "5", "-x", QString("http://127.0.0.1:%1").arg(app->mixed),
                                       web.url("/page").toString()});
  EXPECT_EQ(body, "served");
}

TEST_F(ToolsEngineTest, ClosingTheWindowHidesOrExitsByMinimizeOnExit) {
  views::application_setting::ApplicationSettingController screen(app->providers->config.appSetting);
  app->controller->updateStart();
  ASSERT_TRUE(poll([&] { return mixedListens(); }));
  // On: only the window goes; the engine keeps serving its mixed port.
  screen.setValue("minimizeOnExit", true);
  app->controller->handleBackOrExit();
  pause();
  EXPECT_FALSE(app->status.has_value());
  EXPECT_TRUE(rest("/configs").is_object());
  EXPECT_TRUE(mixedListens());
  // Off: the full exit; the engine's process is gone.
  screen.setValue("minimizeOnExit", false);
  const long pid = app->link.service.enginePid();
  app->controller->handleBackOrExit();
  EXPECT_TRUE(poll([&] { return app->status.has_value(); }));
  EXPECT_EQ(app->status, 0);
  EXPECT_TRUE(poll([&] { return core::testing::processGone(pid); }));
}

TEST_F(ToolsEngineTest, AutoCloseConnectionsAfterANodePick) {
  testing::HttpServer held([](const testing::ServedRequest&) { return std::nullopt; });  // a download that never ends
  views::application_setting::ApplicationSettingController screen(app->providers->config.appSetting);
  app->controller->updateStart();
  ASSERT_TRUE(poll([&] { return mixedListens(); }));
  for (const bool close : {false, true}) {
    screen.setValue("closeConnections", close);
    QProcess download;
    download.start("curl", {"-s", "-m", "30", "-x", QString("http://127.0.0.1:%1").arg(app->mixed), held.url("/big").toString()});
    ASSERT_TRUE(poll([&] { return rest("/connections")["connections"].size() == 1; })) << close;
    QFuture<void> picked = app->controller->changeProxy("GLOBAL", "DIRECT");
    ASSERT_TRUE(poll([&] { return picked.isFinished(); }));
    if (close) poll([&] { return rest("/connections")["connections"].empty(); });
    else pause();
    EXPECT_EQ(rest("/connections")["connections"].size(), close ? 0u : 1u) << close;
    download.kill();
    download.waitForFinished();
    poll([&] { return rest("/connections")["connections"].empty(); });
  }
}

TEST_F(ToolsEngineTest, OnlyStatisticsProxyIsTheDataOfTheTrafficQueries) {
  const QByteArray page(64 * 1024, 'x');
  testing::HttpServer web([&page](const testing::ServedRequest&) { return testing::HttpServer::reply(200, page); });
  views::application_setting::ApplicationSettingController screen(app->providers->config.appSetting);
  app->controller->updateStart();
  ASSERT_TRUE(poll([&] { return mixedListens(); }));
  // The rule sends everything direct: counted only while every connection counts.
  for (const auto& [only, counted] : {std::pair{true, false}, std::pair{false, true}}) {
    screen.setValue("onlyStatisticsProxy", only);
    const QByteArray body = run("curl", {"-s", "-m", "5", "-x", QString("http://127.0.0.1:%1").arg(app->mixed),
                                         web.url("/file").toString()});
    ASSERT_EQ(body.size(), page.size());
    QFuture<void> asked = app->controller->updateTraffic();
    ASSERT_TRUE(poll([&] { return asked.isFinished(); }));
    EXPECT_EQ(app->providers->app.totalTraffic.value().down > 0, counted) << only;
  }
}

// AutoRun stored by the screen in a preference file: at the next start the proxy runs.
TEST_F(ToolsEngineTest, AutoRunFromTheStoredFileStartsTheProxyAtTheNextStart) {
  QTemporaryDir dir;
  common::Preferences stored(std::make_shared<common::JsonFilePreferenceStore>(dir.filePath("prefs.json").toStdString()));
  views::application_setting::ApplicationSettingController screen(app->providers->config.appSetting);
  screen.setValue("autoRun", true);
  ASSERT_TRUE(stored.saveConfig(app->global.config).has_value());
  app.reset();  // the first run ends, and its engine with it

  common::Preferences reread(std::make_shared<common::JsonFilePreferenceStore>(dir.filePath("prefs.json").toStdString()));
  const models::Config config = reread.getConfig().value().value();
  ASSERT_TRUE(config.appSetting.autoRun);
  app = std::make_unique<testing::RealEngineApp>(QUARNCORE_PATH, R"("rule":["MATCH,DIRECT"])",
                                                 [&config](state::GlobalState& g) { g.config = config; });
  ASSERT_EQ(app->start(), "");
  EXPECT_TRUE(app->providers->app.runTime.value().has_value());
  EXPECT_TRUE(poll([&] { return mixedListens(); }));
}

// A combination another X client holds: the refusal becomes a toast, not lost.
TEST(HotKeyGrabTest, AGrabRefusedByAnotherClientIsShown) {
  common::keepApplication<QGuiApplication>();
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display";
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(other), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  const std::uint16_t ctrlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
  ASSERT_EQ(xcb_request_check(other, xcb_grab_key_checked(other, 1, root, ctrlAlt, 37 + 8, XCB_GRAB_MODE_ASYNC,
                                                          XCB_GRAB_MODE_ASYNC)),
            nullptr);
  state::GlobalState global{state::Services{}};
  QStringList toasts;
  QObject::connect(&global, &state::GlobalState::notice, [&toasts](const QString& t) { toasts << t; });
  auto backend = hotkeys::makeX11Backend();
  hotkeys::HotKeyManager keys(*backend, {});
  reportHotKeyErrors(keys, *backend, global);
  models::HotKeyAction taken{enums::HotAction::view, 0x0007000E, {}};
  taken.modifiers.insert(enums::KeyboardModifier::control);
  taken.modifiers.insert(enums::KeyboardModifier::alt);
  keys.deliver({taken});
  EXPECT_EQ(toasts, QStringList{"The combination is taken by another program"});
  xcb_disconnect(other);
}

// The recorder in a real window, with keys from the X server: while it is
// open the global grabs are gone, so a bound combination typed into it
// reaches the recorder, not its action; confirming it is a conflict; once it
// is closed the combination runs its action again.
TEST_F(ToolsEngineTest, TheRecorderReleasesTheGlobalHotKeysAndABoundCombinationIsAConflict) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display";
  auto backend = hotkeys::makeX11Backend();
  hotkeys::HotKeyManager keys(*backend, hotKeyHandlers(*app->controller));
  models::HotKeyAction start{enums::HotAction::start, 0x0007000E, {}};  // ctrl+shift+k
  start.modifiers.insert(enums::KeyboardModifier::control);
  start.modifiers.insert(enums::KeyboardModifier::shift);
  app->controller->updateOrAddHotKeyAction(start);
  const std::vector<models::HotKeyAction> bound = app->providers->config.hotKeyActions.value();
  keys.deliver(bound);
  ASSERT_EQ(keys.registered().size(), 1u);
  app->controller->updateStart();
  ASSERT_TRUE(poll([&] { return mixedListens(); }));

  l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  QStringList tips;
  views::hotkey::HotKeyHooks hooks;
  hooks.updateOrAdd = [this](const models::HotKeyAction& a) { app->controller->updateOrAddHotKeyAction(a); };
  hooks.showTip = [&tips](const QString& t) { tips << t; };
  hooks.recording = [&keys](bool on) { on ? keys.suspend() : keys.resume(); };
  views::hotkey::HotKeyController screen(app->providers->config.hotKeyActions, std::move(hooks));
  QQmlEngine engine;
  widgets::widgetKit().setScheme(common::genColorScheme(0xFF1976D2, false, enums::SchemeVariant::content),
                                 enums::SchemeVariant::content);
  widgets::registerWidgets(engine);
  l10n::exposeToQml(engine);
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.rootContext()->setContextProperty("appHotKeys", &screen);
  QQmlComponent component(&engine);
  component.setData(R"(
    import QtQuick
    import Quarn.Kit
    import Quarn.Views.HotKey
    Rectangle {
      anchors.fill: parent
      color: Kit.colors.surface
      function open(action) { keysView.openRecorder(action) }
      function confirm() { keysView.recorder.closeWith("confirm") }
      HotKeyView { id: keysView; anchors.fill: parent }
    })", QUrl(QStringLiteral("qrc:/recorder_test.qml")));
  std::unique_ptr<QObject> root(component.create());
  ASSERT_TRUE(root) << component.errorString().toStdString();
  QQuickWindow window;
  window.resize(640, 480);
  qobject_cast<QQuickItem*>(root.get())->setParentItem(window.contentItem());
  window.show();
  window.requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  for (const QStringList& order : {QStringList{"shift", "ctrl", "k"}, QStringList{"ctrl", "shift", "k"}}) {
    const std::string name = order.join('+').toStdString();
    QMetaObject::invokeMethod(root.get(), "open", Q_ARG(QVariant, QString("view")));
    window.requestActivate();
    ASSERT_TRUE(poll([&] {
      QQuickItem* focused = window.activeFocusItem();
      return screen.recording() && focused && focused->objectName() == "recorderScope";
    })) << name << ": the recorder open, with the keys";
    EXPECT_TRUE(keys.registered().empty()) << name << ": the global shortcuts still held while recording";
    run("xdotool", QStringList{"keydown"} + order);
    EXPECT_TRUE(poll([&] { return screen.recordedKey() == "K"; })) << name << " reached the recorder";
    run("xdotool", QStringList{"keyup", order[2], order[1], order[0]});
    EXPECT_EQ(screen.recordedModifiers(), (QStringList{"CTRL", "SHIFT"})) << name;
    if (const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR"); !dir.isEmpty())
      window.grabWindow().save(QDir(dir).filePath(QString("recorder-%1.png").arg(order.join('-'))));
    EXPECT_TRUE(app->providers->app.runTime.value().has_value()) << name << ": the proxy was toggled";
    EXPECT_TRUE(mixedListens()) << name;
    tips.clear();
    QMetaObject::invokeMethod(root.get(), "confirm");
    ASSERT_TRUE(poll([&] { return !tips.isEmpty(); })) << name << ": the confirm's tip";
    EXPECT_EQ(tips, QStringList{"Hotkey conflict"}) << name;
    EXPECT_EQ(app->providers->config.hotKeyActions.value(), bound) << name;
    EXPECT_FALSE(screen.recording());
    keys.deliver(app->providers->config.hotKeyActions.value());
    EXPECT_EQ(keys.registered().size(), 1u) << name << ": registered again";
  }
  // Closed: the combination is the global hot key again and stops the proxy.
  run("xdotool", {"key", "ctrl+shift+k"});
  EXPECT_TRUE(poll([&] { return !app->providers->app.runTime.value().has_value(); })) << "the proxy stopped by the hot key";
}

// Off and on again within 600 ms: one call to launch at login, with the last value.
TEST(ApplicationSettingLaunchTest, AQuickToggleEndsInOneCallWithTheLastValue) {
  common::TestApplication qt;
  state::GlobalState global{state::Services{}};
  providers::AppProviders providers{global};
  common::ManualScheduler clock;
  common::Debouncer debouncer(clock);
  std::vector<bool> calls;
  home::WindowHooks hooks;
  hooks.debouncer = &debouncer;
  hooks.autoLaunch = [&providers] { return providers.config.appSetting.value().autoLaunch; };
  hooks.updateAutoLaunch = [&calls](bool wanted) { calls.push_back(wanted); };
  home::WindowManager manager(hooks);
  QObject::connect(&providers.config.appSetting, &common::StateNode::changed, [&manager] { manager.appSettingChanged(); });
  views::application_setting::ApplicationSettingController screen(providers.config.appSetting);
  screen.setValue("autoLaunch", true);
  clock.advance(std::chrono::milliseconds(300));
  screen.setValue("autoLaunch", false);
  clock.advance(std::chrono::milliseconds(599));
  EXPECT_TRUE(calls.empty());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(calls, std::vector<bool>{false});
}

}  // namespace
}  // namespace app
