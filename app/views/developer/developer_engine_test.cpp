// The developer page and the logs view against the real engine, inside a
// network namespace of the test's own (the ctest entry
// app_views_developer_engine runs them under `unshare -rn`; elsewhere they
// skip). The engine's REST controller is on at 127.0.0.1:9090 for the checks.
#include <QDate>
#include <QProcess>
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/common/base/secret_store.h"
#include "app/core/event.h"
#include "app/engine_config/config_generator.h"
#include "app/testing/fake_dialogs.h"
#include "app/testing/isolation.h"
#include "app/testing/real_engine.h"
#include "app/views/developer/developer_controller.h"
#include "app/widgets/snack_bar.h"
#include "app/views/logs/logs_controller.h"

namespace app::views::developer {
namespace {

using namespace std::chrono_literals;

QFuture<void> fromWrite(const common::PreferenceWrite& written) {
  if (written.has_value()) return QtFuture::makeReadyFuture();
  return QtFuture::makeExceptionalFuture(std::make_exception_ptr(std::runtime_error(written.error())));
}

class DeveloperEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::onlyLoopback()) GTEST_SKIP() << "needs a network namespace of its own (ctest app_views_developer_engine)";
    common::installSecretStore(secrets);
    app = std::make_unique<testing::RealEngineApp>(
        QUARNCORE_PATH, R"("external-controller":"127.0.0.1:9090","log-level":"info","rule":["MATCH,DIRECT"])",
        [](state::GlobalState& g) {
          g.config.patchKorvoConfig.externalController = enums::ExternalControllerStatus::open;
          g.config.patchKorvoConfig.logLevel = enums::LogLevel::info;
          models::Profile profile;
          profile.id = "p1";
          g.config.profiles.push_back(profile);
          g.config.currentProfileId = "p1";
        });
    testing::RealEngineApp& a = *app;
    controller::ControllerHooks hooks;
    hooks.exitApp = [&a](int code) { a.status = code; };
    hooks.clearPreferences = [this] {
      if (refuse) return QtFuture::makeExceptionalFuture(std::make_exception_ptr(std::runtime_error("refused")));
      return fromWrite(app->preferences.clearPreferences());
    };
    hooks.savePreferences = [&a] { return fromWrite(a.preferences.saveConfig(a.global.config)); };
    // The save dialog: the name offered and the bytes, and the user's choice.
    hooks.saveFile = [this](const std::string& name, const QByteArray& bytes) {
      offered = name;
      written = bytes;
      return QtFuture::makeReadyFuture(saveChosen);
    };
    app->controller = std::make_unique<controller::AppController>(a.global, *a.providers, a.engine, a.clock, hooks);
    app->global.setDialogService(&dialogs);
    app->link.service.eventSink = [this](const models::CoreEvent& e) { events.sendEvent(e); };
    core::CoreEventEffects effects;
    effects.providers = app->providers.get();
    effects.global = &app->global;
    effects.controller = &app->link.controller;
    listener = std::make_unique<core::CoreStateListener>(events, effects);
    // As the app wires it: a change of the live settings is pushed after the debounce.
    QObject::connect(&app->providers->state.updateParams, &common::StateNode::changed, app->controller.get(),
                     [c = app->controller.get()] { c->updateKorvoConfigDebounce(); });
    ASSERT_EQ(app->start(), "");
    QObject::connect(&app->global, &state::GlobalState::notice, [this](const QString& t) { toasts << t; });
    page = std::make_unique<DeveloperController>(app->providers->config.appSetting,
                                                 app->providers->config.patchKorvoConfig, app->providers->app.logs,
                                                 appDeveloperHooks(*app->controller, app->global));
  }
  void TearDown() override {
    page.reset();
    listener.reset();
  }

  nlohmann::json rest(const QString& path) {
    QProcess p;
    p.start("curl", {"-s", "--noproxy", "*", "-m", "5", QString("http://127.0.0.1:9090") + path});
    p.waitForFinished(10000);
    return nlohmann::json::parse(p.readAllStandardOutput().toStdString(), nullptr, false);
  }
  /// Waits in real time while the loop runs and the virtual clock stands.
  bool poll(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    return core::testing::waitUntil(
        [&] {
          testing::settle();
          return done();
        },
        limit);
  }
  bool logsItemShown() {
    for (const auto& item : app->providers->state.navigationItemsState.value().value) {
      if (item.label == enums::PageLabel::logs && !item.modes.empty()) return true;
    }
    return false;
  }
  /// A request through the mixed port to a public address, which the namespace cannot reach.
  void connectThroughTheMixedPort() {
    QProcess curl;
    curl.start("curl", {"-s", "-m", "3", "-x", QString("http://127.0.0.1:%1").arg(app->mixed), "http://203.0.113.7:8080/"});
    poll([&] { return curl.state() == QProcess::NotRunning; });
  }

  std::shared_ptr<common::MemorySecretStore> secrets = std::make_shared<common::MemorySecretStore>();
  std::unique_ptr<testing::RealEngineApp> app;
  testing::FakeDialogService dialogs;
  core::CoreEventManager events;
  std::unique_ptr<core::CoreStateListener> listener;
  std::unique_ptr<DeveloperController> page;
  QStringList toasts;
  bool refuse = false;
  std::string offered;
  QByteArray written;
  bool saveChosen = true;
};

TEST_F(DeveloperEngineTest, TheChosenLogLevelReachesTheEngineAfterTheDebounce) {
  ASSERT_EQ(rest("/configs")["log-level"], "info");
  page->chooseLogLevel(QString("debug"));
  EXPECT_EQ(rest("/configs")["log-level"], "info");  // not before the 600 ms
  testing::advance(app->clock, 600ms);
  EXPECT_TRUE(poll([&] { return rest("/configs")["log-level"] == "debug"; })) << rest("/configs").dump();
}

TEST_F(DeveloperEngineTest, LogcatStreamsMaskedEngineLinesIntoTheLogsView) {
  logs::LogsController view(app->providers->app.logs, app->clock, {});
  // Off: no engine lines, no rail item.
  EXPECT_FALSE(logsItemShown());
  connectThroughTheMixedPort();
  poll([] { return false; }, 1s);
  testing::advance(app->clock, 300ms);
  auto engineLines = [&] {
    int n = 0;
    for (const models::Log& l : view.state().list()) n += l.payload.find(":8080") != std::string::npos;
    return n;
  };
  EXPECT_EQ(engineLines(), 0);

  page->setOpenLogs(true);
  EXPECT_TRUE(logsItemShown());
  poll([] { return false; }, 1s);  // the stream opens
  app->controller->updateStart();
  ASSERT_TRUE(poll([&] {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, app->mixed);
    return probe.waitForConnected(500);
  }));
  connectThroughTheMixedPort();
  ASSERT_TRUE(poll([&] {
    testing::advance(app->clock, 300ms);
    return engineLines() > 0;
  })) << "no engine line reached the view";
  for (const models::Log& l : view.state().list()) {
    EXPECT_EQ(l.payload.find("203.0.113.7"), std::string::npos) << l.payload;
  }
  page->setOpenLogs(false);
  EXPECT_FALSE(logsItemShown());
}

TEST_F(DeveloperEngineTest, ClearDataEmptiesThePreferencesAndTheAppsSecrets) {
  // Something stored, and the four secrets the app keeps.
  page->setDeveloperMode(true);
  app->providers->config.appSetting.updateState([](models::AppSettingProps s) {
    s.openLogs = true;
    return s;
  });
  ASSERT_TRUE(app->preferences.saveConfig(app->global.config).has_value());
  (void)engine_config::controllerSecret();
  for (const char* key : {"auth_token", "password", models::DAV::kPasswordKey}) common::secretVault().put(key, "s3cret");
  ASSERT_EQ(secrets->entries().size(), 4u);

  // A store that refuses: the message, and the record in memory as it was.
  // The outcomes on the app's snack bar, floating: the error on the error
  // colour for the bar's default time, the success on the primary colour for 2 s.
  widgets::SnackBar& snack = widgets::snackBar();
  snack.clear();
  refuse = true;
  page->clearData(true);
  ASSERT_TRUE(poll([&] { return snack.shown(); }));
  EXPECT_EQ(snack.text(), "清理失败: refused");
  EXPECT_EQ(snack.toneName(), "error");
  EXPECT_TRUE(snack.floating());
  EXPECT_EQ(snack.durationMs(), 4000);
  EXPECT_TRUE(app->global.config.appSetting.developerMode);
  EXPECT_EQ(secrets->entries().size(), 4u);

  refuse = false;
  snack.clear();
  page->clearData(true);
  ASSERT_TRUE(poll([&] { return snack.text() == "缓存清理成功"; }));
  EXPECT_EQ(snack.toneName(), "primary");
  EXPECT_TRUE(snack.floating());
  EXPECT_EQ(snack.durationMs(), 2000);
  EXPECT_TRUE(toasts.isEmpty()) << toasts.join(", ").toStdString();
  EXPECT_FALSE(app->global.config.appSetting.developerMode);
  EXPECT_FALSE(app->providers->config.appSetting.value().developerMode);  // the settings show their defaults
  EXPECT_TRUE(secrets->entries().empty());
  // After a restart: the stored record, if any, is the default one.
  const auto stored = app->preferences.getConfig();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->value_or(models::Config{}).appSetting, models::AppSettingProps{});
}

TEST_F(DeveloperEngineTest, ExportWritesEveryLineOldestFirstWhateverTheFilter) {
  auto& list = app->providers->app.logs;
  list.setValue(std::make_shared<common::FixedList<models::Log>>(1000));
  logs::LogsController view(list, app->clock, logs::appLogsHooks(*app->controller, app->global));
  view.handleExport();  // an empty list: an empty file, and the message
  ASSERT_TRUE(poll([&] { return !dialogs.shown.empty(); }));
  EXPECT_EQ(written, QByteArray());
  EXPECT_EQ(dialogs.shown.back().message, "Export Success");
  EXPECT_EQ(offered, "Brindor_" + QDate::currentDate().toString("yyyy-MM-dd").toStdString() + ".log");

  list.addLog(models::Log{enums::LogLevel::warning, "first", "2026-12-17 21:00:00"});
  list.addLog(models::Log{enums::LogLevel::info, "second", "2026-12-17 21:00:01"});
  view.onSearch("second");
  view.onKeywordsUpdate({"info"});
  dialogs.shown.clear();
  view.handleExport();
  ASSERT_TRUE(poll([&] { return !dialogs.shown.empty(); }));
  EXPECT_EQ(written.toStdString(),
            "Log(logLevel: LogLevel.warning, payload: first, dateTime: 2026-12-17 21:00:00)\n"
            "Log(logLevel: LogLevel.info, payload: second, dateTime: 2026-12-17 21:00:01)");
  // A cancelled save shows nothing.
  saveChosen = false;
  dialogs.shown.clear();
  view.handleExport();
  poll([] { return false; }, 1s);
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_FALSE(app->providers->app.loading.value());
}

}  // namespace
}  // namespace app::views::developer
