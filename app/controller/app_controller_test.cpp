#include "app/controller/app_controller.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

#include "app/common/future.h"
#include "app/common/path.h"
#include "app/common/preferences.h"
#include "app/common/test_application.h"
#include "app/controller/engine.h"
#include "app/core/test_support.h"
#include "app/state/global_state.h"
#include "app/testing/event_loop.h"

namespace app::controller {
namespace {

using namespace std::chrono_literals;
using enums::CoreStatus;

// Records each engine action by its method name, answering at once.
class RecordingEngine final : public Engine {
 public:
  QFuture<std::string> preload() override {
    calls.emplace_back("preload");
    return QtFuture::makeReadyFuture(preloadError);
  }
  QFuture<bool> isInit() override {
    calls.emplace_back("getIsInit");
    return QtFuture::makeReadyFuture(initialised);
  }
  QFuture<bool> init(int version) override {
    calls.emplace_back("initKorvo version=" + std::to_string(version));
    initialised = true;
    return QtFuture::makeReadyFuture(true);
  }
  QFuture<std::string> setupConfig(const models::KorvoConfig& overlay, std::function<void()>) override {
    calls.emplace_back("setupConfig");
    setUp.push_back(overlay);
    return QtFuture::makeReadyFuture(setupError);
  }
  QFuture<bool> startListener() override { return record("startListener", true); }
  QFuture<bool> stopListener() override { return record("stopListener", true); }
  bool isCompleted() const override { return completed; }
  QFuture<std::string> updateConfig(const models::UpdateParams& params) override {
    calls.emplace_back("updateConfig");
    updated.push_back(params);
    return QtFuture::makeReadyFuture(std::string());
  }
  QFuture<std::vector<models::Group>> getProxiesGroups(const std::string&, const models::DelayMap&,
                                                       const models::StringMap&, enums::ProxiesSortType) override {
    calls.emplace_back("getProxies");
    return QtFuture::makeReadyFuture(groups);
  }
  QFuture<std::vector<models::ExternalProvider>> getExternalProviders() override {
    calls.emplace_back("getExternalProviders");
    return QtFuture::makeReadyFuture(std::vector<models::ExternalProvider>{});
  }
  QFuture<std::string> changeProxy(const models::ChangeProxyParams& p) override {
    calls.emplace_back("changeProxy " + p.groupName + "=" + p.proxyName);
    return QtFuture::makeReadyFuture(std::string());
  }
  QFuture<models::Traffic> getTraffic(bool) override {
    calls.emplace_back("getTraffic");
    return QtFuture::makeReadyFuture(models::Traffic{1, 2});
  }
  QFuture<models::Traffic> getTotalTraffic(bool) override {
    calls.emplace_back("getTotalTraffic");
    return QtFuture::makeReadyFuture(models::Traffic{10, 20});
  }
  void resetTraffic() override { calls.emplace_back("resetTraffic"); }
  void closeConnections() override { calls.emplace_back("closeConnections"); }
  void shutdown() override { calls.emplace_back("shutdown"); }
  void destroy() override { calls.emplace_back("destroy"); }

  std::vector<std::string> calls;
  std::vector<models::KorvoConfig> setUp;
  std::vector<models::UpdateParams> updated;
  std::vector<models::Group> groups;
  std::string preloadError, setupError;
  bool initialised = false;
  bool completed = true;

 private:
  QFuture<bool> record(const char* name, bool value) {
    calls.emplace_back(name);
    return QtFuture::makeReadyFuture(value);
  }
};

models::Group group(std::string name, std::vector<std::string> members, std::string now) {
  models::Group g;
  g.name = std::move(name);
  for (auto& m : members) {
    models::Proxy p;
    p.name = m;
    g.all.push_back(p);
  }
  g.now = std::move(now);
  return g;
}

class AppControllerTest : public ::testing::Test {
 protected:
  AppControllerTest()
      : preferences_(std::make_shared<common::MemoryPreferenceStore>()),
        paths_(common::AppDirs{home_.path().toStdString(), home_.path().toStdString(), home_.path().toStdString()}) {
    state::Services s;
    s.scheduler = &clock_;
    s.preferences = &preferences_;
    s.paths = &paths_;
    s.core = &engine_;
    s.now = [this] { return common::DateTime(1'700'000'000'000'000 + clock_.now().count() * 1000, false); };
    s.appVersion = "1.2.3";
    global_ = std::make_unique<state::GlobalState>(std::move(s));
    global_->appState.version = 14;
    models::Profile p;
    p.id = "p1";
    global_->config.profiles.push_back(p);
    global_->config.currentProfileId = "p1";
  }

  AppController& controller(ControllerHooks hooks = {}) {
    controller_ = std::make_unique<AppController>(*global_, engine_, clock_, std::move(hooks));
    return *controller_;
  }
  void step(std::chrono::milliseconds d) { testing::advance(clock_, d); }

  common::TestApplication app_;
  QTemporaryDir home_;
  common::Preferences preferences_;
  common::AppPath paths_;
  common::ManualScheduler clock_;
  RecordingEngine engine_;
  std::unique_ptr<state::GlobalState> global_;
  std::unique_ptr<AppController> controller_;
};

TEST_F(AppControllerTest, StartUpCallsTheEngineInOrderAndConnectsForAtLeast300ms) {
  engine_.groups = {group("GLOBAL", {"DIRECT", "a"}, "a")};
  AppController& c = controller();
  QFuture<void> done = c.init();
  testing::settle();
  EXPECT_EQ(c.run.coreStatus, CoreStatus::connecting);
  step(299ms);
  EXPECT_EQ(c.run.coreStatus, CoreStatus::connecting);
  step(1ms);
  EXPECT_EQ(c.run.coreStatus, CoreStatus::connected);
  step(1s);
  ASSERT_TRUE(done.isFinished());
  const std::vector<std::string> want{"preload", "getIsInit", "initKorvo version=14", "setupConfig", "getProxies",
                                      "getExternalProviders",
                                      // autoRun off: the first status is stopped
                                      "stopListener", "resetTraffic"};
  EXPECT_EQ(engine_.calls, want);
  EXPECT_TRUE(c.run.init);
  EXPECT_FALSE(c.run.loading);
  EXPECT_EQ(c.run.groups.size(), 1u);
  EXPECT_FALSE(c.run.runTime);  // autoRun off: stopped, with an IP re-check asked for
  EXPECT_EQ(c.run.checkIpNum, 1);
}

TEST_F(AppControllerTest, AnInitialisedEngineGetsNoInitAndTheServiceHasNoDelay) {
  engine_.initialised = true;
  engine_.groups = {group("GLOBAL", {"a"}, "a")};
  global_->isService = true;
  AppController& c = controller();
  c.connectCore();
  testing::settle();
  EXPECT_EQ(c.run.coreStatus, CoreStatus::connected);
  c.initCore();
  step(10ms);
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"preload", "getIsInit", "setupConfig", "getProxies",
                                                     "getExternalProviders"}));
}

TEST_F(AppControllerTest, APreloadFailureIsShownAndLeavesTheEngineDisconnected) {
  engine_.preloadError = "engine did not start";
  AppController& c = controller();
  std::vector<QString> notices;
  QObject::connect(global_.get(), &state::GlobalState::notice, [&](const QString& t) { notices.push_back(t); });
  c.connectCore();
  step(300ms);
  EXPECT_EQ(c.run.coreStatus, CoreStatus::disconnected);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].toStdString(), "engine did not start");
}

TEST_F(AppControllerTest, NoProxiesAsksThreeTimesAndLeavesGroupsEmpty) {
  AppController& c = controller();
  c.run.groups = {group("old", {}, "")};
  c.updateGroups();
  testing::settle();
  EXPECT_EQ(std::count(engine_.calls.begin(), engine_.calls.end(), "getProxies"), 3);
  EXPECT_TRUE(c.run.groups.empty());
}

TEST_F(AppControllerTest, StartRunsTheLoopAndStopZeroesTheTotals) {
  AppController& c = controller();
  c.updateStatus(true);
  step(10ms);
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"startListener", "getTraffic", "getTotalTraffic"}));
  ASSERT_TRUE(c.run.runTime);
  step(1s);
  EXPECT_EQ(c.run.traffics.size(), 2u);
  EXPECT_EQ(c.run.totalTraffic.up, 10);
  engine_.calls.clear();
  c.updateStatus(false);
  step(10ms);
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"stopListener", "resetTraffic"}));
  EXPECT_TRUE(c.run.traffics.empty());
  EXPECT_EQ(c.run.totalTraffic.up, 0);
  EXPECT_EQ(c.run.totalTraffic.down, 0);
  EXPECT_FALSE(c.run.runTime);
  step(2s);
  EXPECT_EQ(engine_.calls.size(), 2u);  // the loop has ended
}

TEST_F(AppControllerTest, StartingAfterTheProfileFileChangedReappliesIt) {
  std::int64_t stamp = 100;
  AppController& c = controller({.profileLastModified = [&](const std::string&) { return std::optional(stamp); }});
  engine_.groups = {group("GLOBAL", {"a"}, "a")};
  c.setupKorvoConfig();
  testing::settle();
  EXPECT_EQ(c.lastProfileModified, 100);
  stamp = 200;
  engine_.calls.clear();
  c.updateStatus(true);
  step(700ms);
  EXPECT_NE(std::ranges::find(engine_.calls, "setupConfig"), engine_.calls.end());
}

TEST_F(AppControllerTest, GlobalModeMovesGlobalGroupsOffRejectAndDirect) {
  AppController& c = controller();
  c.run.groups = {group("GLOBAL", {"REJECT", "DIRECT", "hk"}, "REJECT"), group("Proxy", {"DIRECT", "jp"}, "DIRECT")};
  global_->config.profiles[0].selectedMap.set("GLOBAL", "REJECT");
  c.changeMode(enums::Mode::global);
  step(1ms);
  const models::Profile& p = global_->config.profiles[0];
  EXPECT_EQ(*p.selectedMap.find("GLOBAL"), "hk");
  EXPECT_EQ(p.currentGroupName, "GLOBAL");
  EXPECT_FALSE(p.selectedMap.contains("Proxy"));
  EXPECT_EQ(global_->config.patchKorvoConfig.mode, enums::Mode::global);
  EXPECT_NE(std::ranges::find(engine_.calls, "changeProxy GLOBAL=hk"), engine_.calls.end());
  step(600ms);
  ASSERT_FALSE(engine_.updated.empty());
  EXPECT_EQ(engine_.updated.back().mode, enums::Mode::global);
  // In a group that is not global, DIRECT is recorded as it is.
  c.updateCurrentSelectedMap("Proxy", "DIRECT");
  EXPECT_EQ(*global_->config.profiles[0].selectedMap.find("Proxy"), "DIRECT");
}

TEST_F(AppControllerTest, NodeChoicesAreDebouncedPerGroup) {
  AppController& c = controller();
  c.changeProxyDebounce("A", "a1");
  step(100ms);
  c.changeProxyDebounce("B", "b1");
  step(100ms);
  c.changeProxyDebounce("A", "a2");
  step(700ms);
  std::vector<std::string> sent;
  for (const auto& call : engine_.calls) {
    if (call.starts_with("changeProxy")) sent.push_back(call);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"changeProxy B=b1", "changeProxy A=a2"}));
}

TEST_F(AppControllerTest, TheAdministratorStepGrantsOrRefusesTun) {
  struct Case {
    bool want, before;
    enums::AuthorizeCode code;
    bool after;
    bool ok;
    int asked;
  };
  const Case cases[] = {
      {false, true, enums::AuthorizeCode::none, false, true, 0},
      {true, true, enums::AuthorizeCode::none, true, true, 0},
      {true, false, enums::AuthorizeCode::none, true, true, 1},
      {true, false, enums::AuthorizeCode::success, false, false, 1},
      {true, false, enums::AuthorizeCode::error, false, true, 1},
  };
  for (const Case& k : cases) {
    int asked = 0;
    AppController& c = controller({.authorizeCore = [&] {
      ++asked;
      return QtFuture::makeReadyFuture(k.code);
    }});
    c.run.realTunEnable = k.before;
    QFuture<std::optional<bool>> r = c.requestAdmin(k.want);
    step(1s);
    ASSERT_TRUE(r.isFinished());
    EXPECT_EQ(r.result().has_value(), k.ok);
    if (k.ok) {
      EXPECT_EQ(*r.result(), k.after);
    }
    EXPECT_EQ(c.run.realTunEnable, k.after);
    EXPECT_EQ(asked, k.asked);
  }
}

TEST_F(AppControllerTest, ExitRestoresTheSystemFirstAndArmsTheWatchdogAfter) {
  std::vector<std::string> order;
  common::Completer<bool> proxyOff;  // the system-proxy command hangs for 1 s
  std::optional<int> status;
  AppController& c = controller({
      .restoreDns = [&] {
        order.emplace_back("dns");
        return QtFuture::makeReadyFuture();
      },
      .stopSystemProxy = [&] {
        order.emplace_back("proxy");
        return proxyOff.future().then([](bool) {});
      },
      .savePreferences = [&] {
        order.emplace_back("save");
        return QtFuture::makeReadyFuture();
      },
      .exitApp = [&](int s) { status = s; },
  });
  c.handleExit();
  step(1s);
  EXPECT_FALSE(status);  // still waiting for the system proxy, not killed at 300 ms
  proxyOff.complete(true);
  step(10ms);
  EXPECT_EQ(order, (std::vector<std::string>{"dns", "proxy", "save"}));
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"shutdown", "destroy"}));
  EXPECT_EQ(status, 0);
}

TEST_F(AppControllerTest, ExitGivesAHangingRestoreAboutThreeSeconds) {
  common::Completer<bool> never;
  common::Completer<bool> saveNever;
  std::optional<int> status;
  AppController& c = controller({
      .stopSystemProxy = [&] { return never.future().then([](bool) {}); },
      .savePreferences = [&] { return saveNever.future().then([](bool) {}); },
      .exitApp = [&](int s) { status = s; },
  });
  c.handleExit();
  step(3s);
  EXPECT_FALSE(status);
  step(300ms);
  EXPECT_EQ(status, 0);
}

TEST_F(AppControllerTest, UpdateRecordsPickTheLinkOfTheProcessorAndOpenOnlyWebLinks) {
  struct Case {
    const char* runtime;
    nlohmann::ordered_json record;
    std::optional<bool> answer;
    std::vector<std::string> opened;
    std::vector<std::string> snacks;
  };
  const std::vector<Case> cases{
      {"x86_64", {{"version", "2.0"}, {"body", "notes"}, {"download_url", "https://d/arm"}}, true, {"https://d/arm"}, {}},
      {"arm64", {{"version", "2.0"}, {"download_url_amd", "https://d/amd"}}, true, {},
       {"更新接口未提供macOS (Apple Silicon)平台的下载链接"}},
      {"x86_64", {{"download_url_amd", "https://d/amd"}}, std::nullopt, {}, {}},
      {"aarch64", {{"download_url", "file:///bin/sh"}}, true, {}, {"Unable to open link"}},
      {"aarch64", {{"download_url", "javascript:alert(1)"}}, true, {}, {"Unable to open link"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.record.dump());
    std::vector<std::string> opened, snacks, shown;
    AppController& c = controller({
        .showUpdateDialog = [&](const std::string& notes, const std::string& platform, const std::string& version) {
          shown = {notes, platform, version};
          return QtFuture::makeReadyFuture(k.answer);
        },
        .openUrl = [&](const std::string& url) {
          opened.push_back(url);
          return true;
        },
        .showSnackBar = [&](const std::string& t) { snacks.push_back(t); },
        .runtimeVersion = [&] { return std::string(k.runtime); },
    });
    c.checkUpdateResultHandle(k.record, true);
    testing::settle();
    EXPECT_EQ(opened, k.opened);
    EXPECT_EQ(snacks, k.snacks);
    ASSERT_EQ(shown.size(), 3u);
    if (!k.record.contains("body")) {
      EXPECT_EQ(shown[0], "有新版本可用");
    }
    if (!k.record.contains("version")) {
      EXPECT_EQ(shown[2], "新版本");
    }
  }
}

TEST_F(AppControllerTest, ClearingPutsTheDefaultsInForceAndSavesThem) {
  int cleared = 0, saved = 0, replaced = 0;
  AppController& c = controller({
      .savePreferences = [&] {
        ++saved;
        return QtFuture::makeReadyFuture();
      },
      .clearPreferences = [&] {
        ++cleared;
        return QtFuture::makeReadyFuture();
      },
  });
  QObject::connect(global_.get(), &state::GlobalState::configReplaced, [&] { ++replaced; });
  c.handleClear();
  testing::settle();
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(saved, 1);
  EXPECT_TRUE(global_->config.profiles.empty());
  EXPECT_FALSE(global_->config.currentProfileId);
}

TEST_F(AppControllerTest, LogsExportUnderTheDatedName) {
  std::string name;
  QByteArray bytes;
  AppController& c = controller({.saveFile = [&](const std::string& n, const QByteArray& b) {
    name = n;
    bytes = b;
    return QtFuture::makeReadyFuture(true);
  }});
  QFuture<bool> done = c.exportLogs({"one", "two"});
  // The lines are joined on a worker and handed back through this thread's
  // event loop, so the wait spins the loop (blocking on the future would
  // keep the continuation from ever running).
  ASSERT_TRUE(core::testing::waitUntil([&] { return done.isFinished(); }, 5s));
  EXPECT_TRUE(done.result());
  EXPECT_TRUE(name.starts_with("Brindor_") && name.ends_with(".log") && name.size() == 22) << name;
  EXPECT_EQ(bytes, "one\ntwo");
}

}  // namespace
}  // namespace app::controller
