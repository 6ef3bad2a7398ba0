/*
 * Drives the controller against an engine double, a hand-driven clock and hooks made of lambdas,
 * then checks the engine calls, the notifier values and the hook calls that follow. A call to the
 * controller only begins the work: settling the event loop runs the continuations that are ready,
 * and advancing the clock fires debounces, the shortest connecting time and the exit bound. The
 * fixture's engine, clock and global state outlive each controller a test makes, so table tests
 * clear the call list between rows or build a new controller. The two tests at the end run the
 * same paths against the real engine program.
 */
#include "app/controller/app_controller.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>

#include <memory>
#include <string>
#include <vector>

#include "app/common/future.h"
#include "app/common/path.h"
#include "app/common/preferences.h"
#include "app/common/test_application.h"
#include "app/controller/engine.h"
#include "app/core/event.h"
#include "app/core/test_support.h"
#include "app/providers/providers.h"
#include "app/testing/fake_dialogs.h"
#include "app/testing/platform_fake.h"
#include "app/state/global_state.h"
#include "app/testing/event_loop.h"
#include "app/testing/real_engine.h"

namespace app::controller {
namespace {

using namespace std::chrono_literals;
using enums::CoreStatus;

// Records each engine action by its method name, answering at once.
class RecordingEngine final : public Engine {
 public:
  // An empty text means the engine came up; any other text is the reason it did not. A test sets
  // `preloadError` before the call, since the answer is ready as soon as it is asked for.
  QFuture<std::string> preload() override {
    calls.emplace_back("preload");
    return QtFuture::makeReadyFuture(preloadError);
  }
  // Recorded as "getIsInit", not under the method's own name, so expected call lists must use that
  // text. This is the question asked during connecting; `isInitialised` below gives the same flag
  // without leaving a record.
  QFuture<bool> isInit() override {
    calls.emplace_back("getIsInit");
    return QtFuture::makeReadyFuture(initialised);
  }
  // The version becomes part of the recorded text, so a test checks both the call and its argument
  // with one string, such as "initKorvo version=14".
  QFuture<bool> init(int version) override {
    calls.emplace_back("initKorvo version=" + std::to_string(version));
    // Set before the answer is given, even when that answer is held. A test that holds the
    // initialisation therefore sees `isInitialised` true while the future is still pending, and
    // code waiting for the end of the initialisation must go by the future.
    initialised = true;
    if (holdInit) {
      // A new completer replaces the one from an earlier held call, so `heldInit` can finish only
      // the latest initialisation.
      heldInit = common::Completer<bool>();
      return heldInit.future();
    }
    return QtFuture::makeReadyFuture(true);
  }
  QFuture<std::string> setupConfig(const models::KorvoConfig& overlay, std::function<void()>) override {
    calls.emplace_back("setupConfig");
    // Told before the answer exists, so the callback sees the notifiers as they stand at the
    // moment of the request. The loading indicator test depends on this order.
    if (onCall) onCall("setupConfig");
    setUp.push_back(overlay);
    return QtFuture::makeReadyFuture(setupError);
  }
  QFuture<bool> startListener() override { return record("startListener", true); }
  QFuture<bool> stopListener() override { return record("stopListener", true); }
  bool isCompleted() const override { return completed; }
  bool isInitialised() const override { return initialised; }
  QFuture<std::string> updateConfig(const models::UpdateParams& params) override {
    calls.emplace_back("updateConfig");
    updated.push_back(params);
    return QtFuture::makeReadyFuture(std::string());
  }
  QFuture<std::vector<models::Group>> getProxiesGroups(const std::string&, const models::DelayMap&,
                                                       const models::StringMap&, enums::ProxiesSortType) override {
    calls.emplace_back("getProxies");
    if (onCall) onCall("getProxies");
    return QtFuture::makeReadyFuture(groups);
  }
  QFuture<std::vector<models::ExternalProvider>> getExternalProviders() override {
    calls.emplace_back("getExternalProviders");
    if (onCall) onCall("getExternalProviders");
    return QtFuture::makeReadyFuture(std::vector<models::ExternalProvider>{});
  }
  QFuture<std::string> changeProxy(const models::ChangeProxyParams& p) override {
    calls.emplace_back("changeProxy " + p.groupName + "=" + p.proxyName);
    return QtFuture::makeReadyFuture(std::string());
  }
  // The name and URL are noted in the same order as the held answers are added, so while answers
  // are held from an empty list, `delayAsked[i]` and `heldDelays[i]` belong to the same request.
  QFuture<models::Delay> getDelay(const std::string& url, const std::string& name) override {
    calls.emplace_back("getDelay " + name);
    delayAsked.emplace_back(name, url);
    if (holdDelays) {
      common::Completer<models::Delay> answer;
      // The stored copy and the local completer share one outcome: completing the entry in
      // `heldDelays` later finishes the future returned here.
      heldDelays.push_back(answer);
      return answer.future();
    }
    return QtFuture::makeReadyFuture(models::Delay{name, url, 500});
  }
  QFuture<std::string> deleteFile(const std::string& path) override {
    calls.emplace_back("deleteFile");
    deleted.push_back(path);
    return QtFuture::makeReadyFuture(std::string());
  }
  // The current and the total figures differ (1 and 2 against 10 and 20), so a test can tell which
  // of the two reached a notifier.
  QFuture<models::Traffic> getTraffic(bool) override {
    calls.emplace_back("getTraffic");
    return QtFuture::makeReadyFuture(models::Traffic{1, 2});
  }
  QFuture<models::Traffic> getTotalTraffic(bool) override {
    calls.emplace_back("getTotalTraffic");
    return QtFuture::makeReadyFuture(models::Traffic{10, 20});
  }
  // These four give no future, so the controller can't wait for them; the record shows only that
  // they were asked for and in which order.
  void resetTraffic() override { calls.emplace_back("resetTraffic"); }
  void closeConnections() override { calls.emplace_back("closeConnections"); }
  void shutdown() override { calls.emplace_back("shutdown"); }
  void destroy() override { calls.emplace_back("destroy"); }

  std::vector<std::string> calls;
  std::vector<models::KorvoConfig> setUp;
  std::vector<models::UpdateParams> updated;
  std::vector<models::Group> groups;
  std::vector<std::pair<std::string, std::string>> delayAsked;  // name, test URL
  std::vector<common::Completer<models::Delay>> heldDelays;
  std::function<void(const char*)> onCall;  // told of the setup and list fetches as they are asked
  bool holdDelays = false;
  bool holdInit = false;
  common::Completer<bool> heldInit;
  std::vector<std::string> deleted;
  std::string preloadError, setupError;
  // By default the engine process counts as up but not initialised, so a start-up has to send the
  // initialisation. Tests of a bring-up through `tryStartCore` set `completed` to false, and it
  // stays false afterwards because nothing in this double changes it.
  bool initialised = false;
  bool completed = true;

 private:
  QFuture<bool> record(const char* name, bool value) {
    calls.emplace_back(name);
    return QtFuture::makeReadyFuture(value);
  }
};

// Builds a group whose members carry only a name. `now` is the chosen member and is not checked
// against the list, so a test can give a group with no members and an empty choice.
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
    // The wall clock follows the virtual one: a fixed start in microseconds plus the clock's
    // milliseconds times 1000. After step(1s) the time is 1,000,000 microseconds later, so update
    // dates and timers move together and no test depends on the real date.
    s.now = [this] { return common::DateTime(1'700'000'000'000'000 + clock_.now().count() * 1000, false); };
    s.appVersion = "1.2.3";
    global_ = std::make_unique<state::GlobalState>(std::move(s));
    global_->appState.version = 14;
    models::Profile p;
    p.id = "p1";
    global_->config.profiles.push_back(p);
    global_->config.currentProfileId = "p1";
    global_->appState = models::AppState::initial(models::Brightness::light, 14);
    // The providers are built last, from a state that already holds profile "p1" as the current
    // one. Tests that write `appSetting` straight into the config afterwards call `reload()` on
    // its notifier; those that use `setValue` need no such step.
    providers_ = std::make_unique<providers::AppProviders>(*global_);
  }

  // Makes the controller under test with just the hooks the test cares about. Each call destroys
  // the controller made before, so a reference from an earlier call must not be used again. The
  // change connection has the controller as its context object and ends with it, which keeps the
  // captured pointer valid for as long as it can be called.
  AppController& controller(ControllerHooks hooks = {}) {
    // The old controller goes before the new one is built, so two of them never act on the same
    // notifiers, clock and engine at once.
    controller_.reset();
    controller_ = std::make_unique<AppController>(*global_, *providers_, engine_, clock_, std::move(hooks));
    // As the app wires it: a change of the live settings pushes them to the engine.
    QObject::connect(&providers_->state.updateParams, &common::StateNode::changed, controller_.get(),
                     [c = controller_.get()] { c->updateKorvoConfigDebounce(); });
    return *controller_;
  }
  providers::AppNotifiers& app() { return providers_->app; }
  // Moves virtual time only: a step of one second costs no real second, and a timer due exactly at
  // the end of the step still fires.
  void step(std::chrono::milliseconds d) { testing::advance(clock_, d); }

  // The order of these members matters. `paths_` is built from `home_`, so the directory must come
  // first, and destruction runs backwards: the controller goes first, then the providers and the
  // global state, and only then the engine, clock and stores they point to.
  common::TestApplication app_;
  QTemporaryDir home_;
  common::Preferences preferences_;
  common::AppPath paths_;
  common::ManualScheduler clock_;
  RecordingEngine engine_;
  std::unique_ptr<state::GlobalState> global_;
  std::unique_ptr<providers::AppProviders> providers_;
  std::unique_ptr<AppController> controller_;
};

// The engine answers at once here, so the 300 ms of "connecting" come from the controller's
// shortest connecting time alone: still connecting after 299 ms, connected after one more. The
// whole call list is compared, so an extra or moved engine call fails the test as well as a lost
// one.
TEST_F(AppControllerTest, StartUpCallsTheEngineInOrderAndConnectsForAtLeast300ms) {
  engine_.groups = {group("GLOBAL", {"DIRECT", "a"}, "a")};
  AppController& c = controller();
  QFuture<void> done = c.init();
  testing::settle();
  EXPECT_EQ(app().coreStatus.value(), CoreStatus::connecting);
  step(299ms);
  EXPECT_EQ(app().coreStatus.value(), CoreStatus::connecting);
  step(1ms);
  EXPECT_EQ(app().coreStatus.value(), CoreStatus::connected);
  step(1s);
  ASSERT_TRUE(done.isFinished());
  const std::vector<std::string> want{"preload", "getIsInit", "initKorvo version=14", "setupConfig", "getProxies",
                                      "getExternalProviders",
                                      // autoRun off: the first status is stopped
                                      "stopListener", "resetTraffic"};
  EXPECT_EQ(engine_.calls, want);
  EXPECT_TRUE(app().init.value());
  EXPECT_FALSE(app().loading.value());
  EXPECT_EQ(app().groups.value().size(), 1u);
  EXPECT_FALSE(app().runTime.value());  // autoRun off: stopped, with an IP re-check asked for
  EXPECT_EQ(app().checkIpNum.value(), 1);
}

// Campus mode pushes the settings and restarts the engine at once: between
// the shutdown and the end of the restart's initialisation only the restart
// talks to the engine, and the push goes after it.
TEST_F(AppControllerTest, APushDueWhileARestartComesUpGoesAfterItsInitialisation) {
  AppController& c = controller();
  QFuture<void> up = c.init();
  step(1s);
  ASSERT_TRUE(up.isFinished());
  engine_.calls.clear();
  engine_.initialised = false;  // the restarted engine starts empty
  // Keeps the restart inside its initialisation for as long as the test needs, so that the
  // debounced push falls due in exactly that window.
  engine_.holdInit = true;
  std::vector<QString> notices;
  QObject::connect(global_.get(), &state::GlobalState::notice, [&](const QString& t) { notices.push_back(t); });
  QFuture<void> restarted = c.restartCore();
  c.updateKorvoConfigDebounce();
  // A profile applied and groups read meanwhile (a changed setting) wait for the restart's own.
  c.applyProfile();
  c.updateGroups();
  step(1s);  // the push falls due while the engine is being set up
  testing::settle();
  // The list stops at the held initialisation although a full second has passed. A push, a set-up
  // or a group fetch sent in this window would appear here.
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"shutdown", "preload", "getIsInit", "initKorvo version=14"}));
  engine_.heldInit.complete(true);
  step(1s);
  testing::settle();
  ASSERT_TRUE(restarted.isFinished());
  // Gives the position of the first call with that name, or the size of the list when there is
  // none. A missing later call would thus still pass a "less than" check, which is why the
  // presence of "updateConfig" is asserted first and the counts are checked after the order.
  const auto at = [&](const char* name) {
    return std::find(engine_.calls.begin(), engine_.calls.end(), name) - engine_.calls.begin();
  };
  ASSERT_NE(at("updateConfig"), static_cast<std::ptrdiff_t>(engine_.calls.size())) << "the push was sent";
  EXPECT_LT(at("shutdown"), at("initKorvo version=14"));
  EXPECT_LT(at("initKorvo version=14"), at("setupConfig"));
  EXPECT_LT(at("setupConfig"), at("updateConfig"));
  EXPECT_EQ(std::count(engine_.calls.begin(), engine_.calls.end(), "updateConfig"), 1);
  // One set-up, not two: the profile applied during the restart is covered by the set-up that the
  // restart makes itself.
  EXPECT_EQ(std::count(engine_.calls.begin(), engine_.calls.end(), "setupConfig"), 1);
  EXPECT_TRUE(notices.empty());
}

TEST_F(AppControllerTest, AnInitialisedEngineGetsNoInitAndTheServiceHasNoDelay) {
  engine_.initialised = true;
  engine_.groups = {group("GLOBAL", {"a"}, "a")};
  // In service mode the shortest connecting time is dropped, so the status is connected after
  // settling, with no step of the clock.
  global_->isService = true;
  AppController& c = controller();
  c.connectCore();
  testing::settle();
  EXPECT_EQ(app().coreStatus.value(), CoreStatus::connected);
  c.initCore();
  step(10ms);
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"preload", "getIsInit", "setupConfig", "getProxies",
                                                     "getExternalProviders"}));
}

// The reason given by the engine is passed on word for word as a notice. The step of 300 ms is
// needed because the connecting status is held that long outside service mode, even when the
// engine has already failed.
TEST_F(AppControllerTest, APreloadFailureIsShownAndLeavesTheEngineDisconnected) {
  engine_.preloadError = "engine did not start";
  AppController& c = controller();
  std::vector<QString> notices;
  QObject::connect(global_.get(), &state::GlobalState::notice, [&](const QString& t) { notices.push_back(t); });
  c.connectCore();
  step(300ms);
  EXPECT_EQ(app().coreStatus.value(), CoreStatus::disconnected);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].toStdString(), "engine did not start");
}

// The double has no groups, so each fetch comes back empty and the controller asks again, up to
// three times in all. Settling alone is enough, so the retries wait for no clock time. The old
// group must be gone at the end: an empty result replaces the list and does not keep stale
// entries.
TEST_F(AppControllerTest, NoProxiesAsksThreeTimesAndLeavesGroupsEmpty) {
  AppController& c = controller();
  app().groups.setValue({group("old", {}, "")});
  c.updateGroups();
  testing::settle();
  EXPECT_EQ(std::count(engine_.calls.begin(), engine_.calls.end(), "getProxies"), 3);
  EXPECT_TRUE(app().groups.value().empty());
}

TEST_F(AppControllerTest, StartRunsTheLoopAndStopZeroesTheTotals) {
  AppController& c = controller();
  // A set-up that took is needed first. Without it the start would apply the profile before the
  // listener, and "setupConfig" would stand at the head of the expected calls.
  c.setupKorvoConfig();
  testing::settle();
  engine_.calls.clear();
  c.updateStatus(true);
  step(10ms);
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"startListener", "getTraffic", "getTotalTraffic"}));
  ASSERT_TRUE(app().runTime.value());
  step(1s);
  // Two samples: one taken at the start and one after a second of the loop. The total is still 10
  // and not 20, because the engine's total replaces the earlier one and is not added to it.
  EXPECT_EQ(app().traffics.value()->items().size(), 2u);
  EXPECT_EQ(app().totalTraffic.value().up, 10);
  engine_.calls.clear();
  c.updateStatus(false);
  step(10ms);
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"stopListener", "resetTraffic"}));
  EXPECT_TRUE(app().traffics.value()->items().empty());
  EXPECT_EQ(app().totalTraffic.value().up, 0);
  EXPECT_EQ(app().totalTraffic.value().down, 0);
  EXPECT_FALSE(app().runTime.value());
  step(2s);
  EXPECT_EQ(engine_.calls.size(), 2u);  // the loop has ended
}

// An engine with no configuration in force listens on no port: a start applies
// the profile once more, and while nothing is in force the proxy stays stopped
// (no listener start, no run time, so the system proxy is not pointed at it).
// Nothing is in force after a failed set-up, and with no current profile at all,
// whose empty set-up succeeds but opens no port.
TEST_F(AppControllerTest, StartWithoutAConfigurationInForceAppliesItFirstAndStaysStoppedUntilOneIs) {
  // Each row gives one way to leave the engine without a configuration in force and the way back.
  // Because the global state and the engine are shared by the rows, `mendIt` also puts things
  // right for the row that follows.
  struct Row {
    const char* name;
    std::function<void()> breakIt, mendIt;
  };
  const std::vector<Row> rows{
      {"a failed set-up", [this] { engine_.setupError = "can't download GeoSite.dat"; },
       [this] { engine_.setupError.clear(); }},
      {"no current profile", [this] { global_->config.currentProfileId.reset(); },
       [this] { global_->config.currentProfileId = "p1"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppController& c = controller();
    c.setupKorvoConfig();  // one that took, then one that leaves nothing in force
    testing::settle();
    row.breakIt();
    c.setupKorvoConfig();
    testing::settle();
    engine_.calls.clear();
    c.updateStatus(true);
    step(10ms);
    // The start tries the set-up once and goes no further. In the first row the engine refuses it;
    // in the second the call succeeds, but with no current profile it still does not count as a
    // configuration in force.
    EXPECT_EQ(engine_.calls, std::vector<std::string>{"setupConfig"});
    EXPECT_FALSE(app().runTime.value());
    EXPECT_FALSE(global_->startTime);
    EXPECT_FALSE(providers_->state.isStart.value());

    // Only the cause is removed here; no set-up is called by hand. The next start has to apply the
    // profile itself, so "setupConfig" must come before the listener.
    row.mendIt();
    engine_.calls.clear();
    c.updateStatus(true);
    step(10ms);
    ASSERT_FALSE(engine_.calls.empty());
    EXPECT_EQ(engine_.calls.front(), "setupConfig");
    EXPECT_NE(std::ranges::find(engine_.calls, "startListener"), engine_.calls.end());
    EXPECT_TRUE(app().runTime.value());

    // In force now: a stop and a new start set nothing up again.
    c.updateStatus(false);
    step(10ms);
    engine_.calls.clear();
    c.updateStatus(true);
    step(10ms);
    EXPECT_EQ(std::ranges::count(engine_.calls, "setupConfig"), 0);
    EXPECT_TRUE(app().runTime.value());
    c.updateStatus(false);
    step(10ms);
  }
}

TEST_F(AppControllerTest, StartingAfterTheProfileFileChangedReappliesIt) {
  // The hook reads this variable by reference, so changing it later acts like an edit of the
  // profile's file on disk.
  std::int64_t stamp = 100;
  AppController& c = controller({.profileLastModified = [&](const std::string&) { return std::optional(stamp); }});
  engine_.groups = {group("GLOBAL", {"a"}, "a")};
  c.setupKorvoConfig();
  testing::settle();
  EXPECT_EQ(c.lastProfileModified, 100);
  stamp = 200;
  engine_.calls.clear();
  c.updateStatus(true);
  // The start compares the file's stamp, now 200, with the 100 kept at the last set-up and applies
  // the profile again because they differ. The step is longer than the 600 ms debounce of an
  // application, so a debounced one would show up too.
  step(700ms);
  EXPECT_NE(std::ranges::find(engine_.calls, "setupConfig"), engine_.calls.end());
}

// Going global turns a choice of REJECT or DIRECT in a global group into its first other member:
// of REJECT, DIRECT and hk that is hk. The group "Proxy" also stands on DIRECT, but it is not
// global, so no choice is recorded for it.
TEST_F(AppControllerTest, GlobalModeMovesGlobalGroupsOffRejectAndDirect) {
  AppController& c = controller();
  app().groups.setValue({group("GLOBAL", {"REJECT", "DIRECT", "hk"}, "REJECT"), group("Proxy", {"DIRECT", "jp"}, "DIRECT")});
  models::Profile chosen = global_->config.profiles[0];
  chosen.selectedMap.set("GLOBAL", "REJECT");
  providers_->config.profiles.setProfile(chosen);
  c.changeMode(enums::Mode::global);
  step(1ms);
  const models::Profile& p = global_->config.profiles[0];
  EXPECT_EQ(*p.selectedMap.find("GLOBAL"), "hk");
  EXPECT_EQ(p.currentGroupName, "GLOBAL");
  EXPECT_FALSE(p.selectedMap.contains("Proxy"));
  EXPECT_EQ(global_->config.patchKorvoConfig.mode, enums::Mode::global);
  EXPECT_NE(std::ranges::find(engine_.calls, "changeProxy GLOBAL=hk"), engine_.calls.end());
  // The mode reaches the engine by the debounced settings push, later than the node choice, which
  // was already sent after 1 ms. Hence the two separate steps.
  step(600ms);
  ASSERT_FALSE(engine_.updated.empty());
  EXPECT_EQ(engine_.updated.back().mode, enums::Mode::global);
  // In a group that is not global, DIRECT is recorded as it is.
  c.updateCurrentSelectedMap("Proxy", "DIRECT");
  EXPECT_EQ(*global_->config.profiles[0].selectedMap.find("Proxy"), "DIRECT");
}

// The match on the group's name ignores case and position, so "my-global-pick" counts as global.
// Asking for DIRECT there skips DIRECT and REJECT and records sg, the first member left, not hk.
// The second half covers an application with no current profile.
TEST_F(AppControllerTest, AGroupNamedWithGlobalInsideIsMovedOffDirectAndNoProfileSetsUpAllTheSame) {
  AppController& c = controller({.profileLastModified = [](const std::string&) { return std::optional<std::int64_t>(7); }});
  app().groups.setValue({group("my-global-pick", {"DIRECT", "REJECT", "sg", "hk"}, "DIRECT"),
                         group("only-global", {"DIRECT", "REJECT"}, "DIRECT")});
  c.updateCurrentSelectedMap("my-global-pick", "DIRECT");
  EXPECT_EQ(*global_->config.profiles[0].selectedMap.find("my-global-pick"), "sg");
  // The choice reaches the engine after the current pass, not within the call.
  EXPECT_EQ(std::ranges::find(engine_.calls, "changeProxy my-global-pick=sg"), engine_.calls.end());
  step(1ms);
  EXPECT_NE(std::ranges::find(engine_.calls, "changeProxy my-global-pick=sg"), engine_.calls.end());
  // With no other member the choice stays as given; a group not in the list likewise.
  c.updateCurrentSelectedMap("only-global", "REJECT");
  EXPECT_EQ(*global_->config.profiles[0].selectedMap.find("only-global"), "REJECT");
  c.updateCurrentSelectedMap("GLOBAL", "DIRECT");
  EXPECT_EQ(*global_->config.profiles[0].selectedMap.find("GLOBAL"), "DIRECT");

  providers_->config.currentProfileId.setValue(std::nullopt);
  c.lastProfileModified = 3;
  const auto before = engine_.setUp.size();
  c.applyProfile(true);
  testing::settle();
  EXPECT_EQ(engine_.setUp.size(), before + 1);
  // The hook would answer 7 for a profile, but with no current profile there is no file to stamp.
  // The old value 3 has to be dropped, or a later comparison would be made against a profile that
  // is no longer current.
  EXPECT_EQ(c.lastProfileModified, std::nullopt);
}

// The wait for B starts at 100 ms, and the second choice in A starts A's wait again at 200 ms. So
// B is sent first, a1 is never sent, and A goes out once with a2. With one timer for all groups,
// the choice in A would have wiped out b1.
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
  // `want` and `before` are the TUN state asked for and the one in force; `after` is the state
  // expected in the notifier; `ok` says whether the result holds a value; `asked` counts the
  // administrator prompts. Turning TUN off, or asking for it when it is already on, must not
  // prompt.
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
    app().realTunEnable.setValue(k.before);
    QFuture<std::optional<bool>> r = c.requestAdmin(k.want);
    // The second leaves time for the restart in the `success` row, where the result is empty and
    // TUN stays off in the notifier: the restarted engine applies the profile anew. With `none`
    // TUN is simply on, and with `error` the result holds false.
    step(1s);
    ASSERT_TRUE(r.isFinished());
    EXPECT_EQ(r.result().has_value(), k.ok);
    if (k.ok) {
      EXPECT_EQ(*r.result(), k.after);
    }
    EXPECT_EQ(app().realTunEnable.value(), k.after);
    EXPECT_EQ(asked, k.asked);
  }
}

// Three debounced saves and one direct save all fail, which makes four attempts but a single
// notice. A save that lands resets this, so the next failure is shown again and the count of
// notices becomes two.
TEST_F(AppControllerTest, AFailedSaveIsLoggedEveryTimeAndShownOnceUntilASaveLands) {
  bool full = true;
  int saves = 0;
  AppController& c = controller({
      .savePreferences = [&] {
        ++saves;
        if (!full) return QtFuture::makeReadyFuture();
        return QtFuture::makeExceptionalFuture(std::make_exception_ptr(
            std::runtime_error("cannot write the preferences: No space left on device")));
      },
  });
  std::vector<QString> notices;
  QObject::connect(global_.get(), &state::GlobalState::notice, [&](const QString& t) { notices.push_back(t); });
  for (int i = 0; i < 3; ++i) {
    // Each round waits a full second, so the debounce runs out and the three requests become three
    // saves instead of merging into one.
    c.savePreferencesDebounce();
    step(1s);
    testing::settle();
  }
  QFuture<void> direct = c.savePreferences();
  testing::settle();
  ASSERT_TRUE(direct.isFinished());
  EXPECT_THROW(direct.waitForFinished(), std::runtime_error);  // the caller learns it failed
  EXPECT_EQ(saves, 4);
  EXPECT_EQ(notices, (std::vector<QString>{"cannot write the preferences: No space left on device"}));
  // A save that lands, then a new failure: told again.
  full = false;
  c.savePreferences();
  testing::settle();
  full = true;
  c.savePreferences();
  testing::settle();
  EXPECT_EQ(notices.size(), 2u);
}

// The settings are saved first, then the DNS servers and the system proxy are put back. The hooks
// and the engine write to separate lists, so this test fixes the order within each list but not
// between them.
TEST_F(AppControllerTest, ExitSavesRestoresTheSystemEndsTheEngineAndEndsTheApp) {
  std::vector<std::string> order;
  std::optional<int> status;
  AppController& c = controller({
      .restoreDns = [&] {
        order.emplace_back("dns");
        return QtFuture::makeReadyFuture();
      },
      .stopSystemProxy = [&] {
        order.emplace_back("proxy");
        return QtFuture::makeReadyFuture();
      },
      .savePreferences = [&] {
        order.emplace_back("save");
        return QtFuture::makeReadyFuture();
      },
      .exitApp = [&](int s) { status = s; },
  });
  QFuture<void> exit = c.handleExit();
  step(10ms);  // well before the bound
  EXPECT_EQ(order, (std::vector<std::string>{"save", "dns", "proxy"}));
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"shutdown", "destroy"}));
  // Reached after 10 ms, so the process ends because the steps are done and not because the 300 ms
  // bound ran out.
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(exit.isFinished());
  c.handleExit();  // a second request starts nothing
  step(1s);
  EXPECT_EQ(order.size(), 3u);
}

// Whatever a step does, the app ends 300 ms after the exit began, with status
// 0, and the log says which step it did not wait for; a step that fails
// skips the rest and ends the app at once.
TEST_F(AppControllerTest, AHangingOrFailingExitStepEndsTheAppWithinItsBound) {
  // A hanging step never finishes its future, so only the bound can end the app. A failing step
  // ends the app at once, which is why those rows have `endsAfter` 0. No row reaches the engine:
  // it is told to stop only after the system proxy step, so `engineEnded` is false throughout.
  enum class Does { hang, fail };
  struct Case {
    const char* step;
    Does does;
    std::vector<std::string> ran;  // the steps called
    bool engineEnded;
    std::chrono::milliseconds endsAfter;
    const char* logged;
  };
  const Case cases[] = {
      {"save", Does::hang, {"save"}, false, 300ms, "saving the settings did not end within 300 ms"},
      {"dns", Does::hang, {"save", "dns"}, false, 300ms, "restoring the DNS servers did not end within 300 ms"},
      {"proxy", Does::hang, {"save", "dns", "proxy"}, false, 300ms,
       "clearing the system proxy did not end within 300 ms"},
      {"dns", Does::fail, {"save", "dns"}, false, 0ms, "restoring the DNS servers failed: no dns"},
      {"proxy", Does::fail, {"save", "dns", "proxy"}, false, 0ms, "clearing the system proxy failed: no proxy"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.step) + (k.does == Does::hang ? " hangs" : " fails"));
    common::Completer<bool> never;
    std::vector<std::string> ran;
    std::optional<int> status;
    // Makes one hook per step name. The hook notes that it ran, and only the one named by the row
    // misbehaves; the others finish at once. The name is captured by value because the inner
    // lambda runs long after this call has returned, while the row and the lists outlive it.
    auto hook = [&](const char* name) {
      return [&, name]() -> QFuture<void> {
        ran.emplace_back(name);
        if (k.step != std::string(name)) return QtFuture::makeReadyFuture();
        if (k.does == Does::hang) return never.future().then([](bool) {});
        return QtFuture::makeExceptionalFuture(std::make_exception_ptr(std::runtime_error(std::string("no ") + name)));
      };
    };
    // One capture per row, so a message logged by an earlier row can't satisfy the check of this
    // one.
    core::testing::LogCapture log;
    engine_.calls.clear();
    AppController& c = controller({
        .restoreDns = hook("dns"),
        .stopSystemProxy = hook("proxy"),
        .savePreferences = hook("save"),
        .exitApp = [&](int s) { status = s; },
    });
    c.handleExit();
    // For a hanging step the clock stops 1 ms short of the bound, at 299 ms, and nothing may have
    // ended yet; the next millisecond ends it. A failing step needs no wait, so its row goes
    // straight to the single step below.
    if (k.endsAfter > 0ms) {
      step(k.endsAfter - 1ms);
      EXPECT_FALSE(status);
    }
    step(1ms);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ran, k.ran);
    EXPECT_EQ(!engine_.calls.empty(), k.engineEnded);
    EXPECT_TRUE(log.hasAny(k.logged));
    never.complete(true);  // a step that ends late changes nothing
    step(1s);
    EXPECT_EQ(ran, k.ran);
  }
}

// The record names the processor kind the update check decided on; the link
// and the dialog's platform label both follow it, whatever this machine is.
TEST_F(AppControllerTest, UpdateRecordsPickTheLinkAndLabelOfOneProcessorAndOpenOnlyWebLinks) {
  using J = nlohmann::ordered_json;
  // `answer` is what the dialog returns: true to download, none when dismissed. `platform` is the
  // label the dialog must show, `opened` the links handed to the system and `snacks` the short
  // messages. A processor of "arm" gives the Apple Silicon label; "amd" or no processor gives the
  // Intel one.
  struct Case {
    J record;
    std::optional<bool> answer;
    std::string platform;
    std::vector<std::string> opened;
    std::vector<std::string> snacks;
  };
  const std::string silicon = "macOS (Apple Silicon)", intel = "macOS (Intel)";
  const std::vector<Case> cases{
      // A manifest with both links, picked for an Apple-silicon Mac.
      {{{"version", "2.0"}, {"download_url", "https://d/arm"}, {"processor", "arm"}}, true, silicon, {"https://d/arm"},
       {}},
      {{{"version", "2.0"}, {"body", "notes"}, {"download_url", "https://d/amd"}, {"processor", "amd"}}, true, intel,
       {"https://d/amd"}, {}},
      {{{"version", "2.0"}, {"download_url", "https://d/both"}}, true, intel, {"https://d/both"}, {}},
      {{{"version", "2.0"}, {"download_url_amd", "https://d/amd"}, {"processor", "arm"}}, true, silicon, {},
       {"更新接口未提供macOS (Apple Silicon)平台的下载链接"}},
      {{{"download_url_amd", "https://d/amd"}, {"processor", "amd"}}, true, intel, {"https://d/amd"}, {}},
      {{{"download_url_amd", "https://d/amd"}}, std::nullopt, intel, {}, {}},
      {{{"download_url", "file:///bin/sh"}, {"processor", "arm"}}, true, silicon, {}, {"Unable to open link"}},
      {{{"download_url", "javascript:alert(1)"}, {"processor", "arm"}}, true, silicon, {}, {"Unable to open link"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.record.dump());
    std::vector<std::string> opened, snacks, shown;
    // The row with only the amd link but processor "arm" opens nothing and reports that no link
    // exists for that platform; it must not fall back to the link for the other processor. Links
    // with the file and javascript schemes are refused before `openUrl` is called, so they appear
    // in `snacks` and not in `opened`.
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
    });
    c.checkUpdateResultHandle(k.record, true);
    testing::settle();
    EXPECT_EQ(opened, k.opened);
    EXPECT_EQ(snacks, k.snacks);
    // The dialog is shown in every row, also where the link later proves unusable: the link
    // matters only after the user agrees. Fields missing from the record are filled with fixed
    // texts, one for the notes and one for the version.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1], k.platform);
    if (!k.record.contains("body")) {
      EXPECT_EQ(shown[0], "有新版本可用");
    }
    if (!k.record.contains("version")) {
      EXPECT_EQ(shown[2], "新版本");
    }
  }
}

// Removing the stored settings alone would leave the old ones in memory. The defaults therefore
// replace the live configuration, announced by one `configReplaced`, and are then saved, so the
// fixture's profile "p1" and the current id are both gone.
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
  // The length pins the date's form: 8 characters of prefix, 10 for YYYY-MM-DD and 4 for the
  // ending make 22. The date itself is left open.
  EXPECT_TRUE(name.starts_with("Brindor_") && name.ends_with(".log") && name.size() == 22) << name;
  EXPECT_EQ(bytes, "one\ntwo");
}

TEST_F(AppControllerTest, SafeRunShowsNoticesWhileLoadingAndAlwaysEndsTheIndicator) {
  AppController& c = controller();
  std::vector<QString> notices;
  QObject::connect(global_.get(), &state::GlobalState::notice, [&](const QString& t) { notices.push_back(t); });
  common::Completer<bool> pending;
  // A job that waits for `pending` and then throws. While it waits, the loading indicator can be
  // checked; once completed, it takes the failure path.
  auto failing = [&] {
    return pending.future().then([](bool) { throw std::runtime_error("boom"); });
  };
  // needLoading wins over silence false: a notice, not a dialog (no dialogs exist here).
  QFuture<bool> loud = c.safeRun(failing, "t", true, false);
  testing::settle();
  EXPECT_TRUE(app().loading.value());
  pending.complete(true);
  testing::settle();
  ASSERT_TRUE(loud.isFinished());
  EXPECT_FALSE(loud.result());
  EXPECT_FALSE(app().loading.value());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].toStdString(), "boom");
  // The indicator is switched on by hand and this run does not ask for one, yet it must be off
  // afterwards. Ending a run clears the indicator whether or not that run had set it.
  app().loading.setValue(true);
  QFuture<bool> quiet = c.safeRun([] { return QtFuture::makeReadyFuture(); });
  testing::settle();
  EXPECT_TRUE(quiet.result());
  EXPECT_FALSE(app().loading.value());
}

TEST_F(AppControllerTest, DelayTestsTakeDistinctNamesAllInFlightAtOnceUnderTheRightUrl) {
  // A group can stand in a list of nodes to test. "Auto" resolves to its current member n1 and
  // brings its own test URL, so n1 is tested twice here: once as "Auto" and once under its own
  // name, each time with a different URL.
  models::Group autoGroup = group("Auto", {"n0", "n1"}, "n1");
  autoGroup.type = enums::GroupType::URLTest;
  autoGroup.testUrl = "http://127.0.0.1:9/auto";
  app().groups.setValue({autoGroup});
  global_->config.appSetting.testUrl = "http://127.0.0.1:9/default";
  providers_->config.appSetting.reload();
  AppController& c = controller();
  std::vector<std::string> names{"Auto", "n1", "Auto", ""};  // an empty name resolves to nothing: no request
  for (int i = 0; i < 200; ++i) names.push_back("x" + std::to_string(i));
  names.push_back("x5");  // a repeat
  // With the answers held, the next check proves that all requests go out before the first answer.
  // If the batches of 100 waited for each other, only the first 100 would have been asked.
  engine_.holdDelays = true;
  // Kept to check that the list is sorted again once for the whole test and not once for each
  // result or batch.
  const std::int64_t sortBefore = app().sortNum.value();
  QFuture<void> done = c.delayTest(names, "http://127.0.0.1:9/group");
  testing::settle();
  // 202 distinct names, every one asked before any answer.
  ASSERT_EQ(engine_.delayAsked.size(), 202u);
  // "Auto" stands for its current member under its own test URL; a plain node takes the given URL.
  EXPECT_EQ(engine_.delayAsked[0], (std::pair<std::string, std::string>{"n1", "http://127.0.0.1:9/auto"}));
  EXPECT_EQ(engine_.delayAsked[1], (std::pair<std::string, std::string>{"n1", "http://127.0.0.1:9/group"}));
  const auto* under = app().delayDataSource.value().find("http://127.0.0.1:9/group");
  ASSERT_TRUE(under);
  EXPECT_EQ(*under->find("x0"), 0);    // marked as under way
  EXPECT_EQ(*under->find("x199"), 0);  // the last one too
  // Answers in any order; one reply the link cannot read is a failed test (-1).
  for (std::size_t i = engine_.heldDelays.size(); i-- > 2;) engine_.heldDelays[i].complete(models::Delay{"", "", 120});
  // The other answers carry an empty name and URL, and x0 still gets its 120, so a result is filed
  // under what was asked for and not under what the reply says. The second request, n1 under the
  // given URL, fails instead and must not stop the rest.
  engine_.heldDelays[1].completeError(std::make_exception_ptr(std::runtime_error("not json")));
  testing::settle();
  EXPECT_FALSE(done.isFinished());  // the first answer still missing
  EXPECT_EQ(app().sortNum.value(), sortBefore);
  EXPECT_EQ(*app().delayDataSource.value().find("http://127.0.0.1:9/group")->find("n1"), -1);
  EXPECT_EQ(*app().delayDataSource.value().find("http://127.0.0.1:9/group")->find("x0"), 120);
  // This was the last answer outstanding. Only now may the whole test finish and the sort count go
  // up by one; the sent requests stay at 202.
  engine_.heldDelays[0].complete(models::Delay{"", "", -1});
  testing::settle();
  ASSERT_TRUE(done.isFinished());
  EXPECT_EQ(engine_.delayAsked.size(), 202u);
  EXPECT_EQ(app().sortNum.value(), sortBefore + 1);
  // Without a given URL the setting's test URL is used.
  engine_.holdDelays = false;
  engine_.delayAsked.clear();
  c.delayTest({"solo"});
  testing::settle();
  ASSERT_EQ(engine_.delayAsked.size(), 1u);
  EXPECT_EQ(engine_.delayAsked[0].second, "http://127.0.0.1:9/default");
}

// A profile with only an id and a URL. An empty URL makes it a local profile, which an automatic
// update passes over; with no update date set, one that has a URL is due at once.
models::Profile profile(std::string id, std::string url = "") {
  models::Profile p;
  p.id = std::move(id);
  p.url = std::move(url);
  return p;
}

TEST_F(AppControllerTest, ProfilesAreAddedUpdatedAndAppliedWhenCurrent) {
  // Starts with no current profile, because only then does an added profile become the current
  // one. The p3 added after p2 is stored but must not take its place.
  providers_->config.currentProfileId.setValue(std::nullopt);
  std::vector<std::string> downloaded;
  AppController& c = controller({.downloadProfile = [&](const models::Profile& p) {
    downloaded.push_back(p.id);
    if (p.url == "http://127.0.0.1:9/bad") {
      return QtFuture::makeExceptionalFuture<models::Profile>(
          std::make_exception_ptr(std::runtime_error("download failed")));
    }
    models::Profile next = p;
    next.label = "fresh " + p.id;
    return QtFuture::makeReadyFuture(next);
  }});
  c.addProfile(profile("p2", "http://127.0.0.1:9/p2"));
  EXPECT_EQ(global_->config.currentProfileId, "p2");
  c.addProfile(profile("p3", "http://127.0.0.1:9/bad"));
  EXPECT_EQ(global_->config.currentProfileId, "p2");  // one already current
  EXPECT_TRUE(engine_.calls.empty());                  // nothing applied by adding

  c.updateProfile(profile("p2", "http://127.0.0.1:9/p2"));
  // The update stores the downloaded record at once but applies it through the debounce: nothing
  // is set up at 599 ms, and one set-up is made at 600 ms.
  step(599ms);
  EXPECT_EQ(std::ranges::count(engine_.calls, "setupConfig"), 0);
  step(1ms);
  EXPECT_EQ(std::ranges::count(engine_.calls, "setupConfig"), 1);  // current: applied, debounced
  EXPECT_EQ(*global_->config.currentProfile()->label, "fresh p2");

  engine_.calls.clear();
  QFuture<void> failed = c.updateProfile(profile("p3", "http://127.0.0.1:9/bad"));
  step(1s);
  ASSERT_TRUE(failed.isFinished());
  // The failed download reaches the caller through the future and is not swallowed. Whoever
  // ignores this future gets no sign of the failure from it.
  EXPECT_THROW(failed.waitForFinished(), std::runtime_error);
  EXPECT_TRUE(engine_.calls.empty());

  // Storing a profile that is not current applies nothing.
  c.setProfileAndAutoApply(profile("p3", "http://127.0.0.1:9/other"));
  step(1s);
  EXPECT_TRUE(engine_.calls.empty());
}

// Deleting the current p1 moves on to p2 and keeps the proxy running; deleting p2, the last one,
// leaves no current profile and stops the listener.
TEST_F(AppControllerTest, DeletingProfilesMovesOnOrStopsAndRemovesTheirFiles) {
  const std::string dir = home_.path().toStdString();
  providers_->config.profiles.setProfile(profile("p2"));
  AppController& c = controller();
  const std::string file = *paths_.getProfilePath("p1");
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file) << "proxies: []";

  c.deleteProfile("p1");
  // The removal of the file doesn't finish within the call, so the test waits in real time for the
  // engine's request to delete the provider directory. The profile's own file must already be gone
  // when that request is made.
  ASSERT_TRUE(core::testing::waitUntil([&] { return !engine_.deleted.empty(); }, 5s));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(engine_.deleted[0], *paths_.getProvidersDirPath("p1"));
  EXPECT_EQ(global_->config.currentProfileId, "p2");
  EXPECT_EQ(std::ranges::count(engine_.calls, "stopListener"), 0);

  c.deleteProfile("p2");
  testing::settle();
  EXPECT_FALSE(global_->config.currentProfileId);
  EXPECT_TRUE(global_->config.profiles.empty());
  EXPECT_EQ(std::ranges::count(engine_.calls, "stopListener"), 1);  // the last one gone: the proxy stops
}

TEST_F(AppControllerTest, AutomaticUpdatesTryEachDueProfileInTurn) {
  const common::DateTime now = global_->services().now();
  models::Profile off = profile("off", "http://127.0.0.1:9/off");
  off.autoUpdate = false;
  models::Profile fresh = profile("fresh", "http://127.0.0.1:9/fresh");
  fresh.lastUpdateDate = now;
  fresh.autoUpdateDuration = std::chrono::hours(1);
  models::Profile exact = profile("exact", "http://127.0.0.1:9/exact");
  // 3,600,000,000 microseconds are exactly one hour, the same as the interval below. A profile is
  // due only when more than its interval has passed, so this one is left out.
  exact.lastUpdateDate = common::DateTime(now.microsSinceEpoch() - 3'600'000'000LL, false);
  exact.autoUpdateDuration = std::chrono::hours(1);  // due exactly now: not yet
  models::Profile bad = profile("bad", "http://127.0.0.1:9/bad");
  models::Profile local = profile("local");  // no URL
  models::Profile good = profile("good", "http://127.0.0.1:9/good");
  for (const auto& p : {off, fresh, exact, bad, local, good}) providers_->config.profiles.setProfile(p);
  std::vector<std::string> tried;
  AppController& c = controller({.downloadProfile = [&](const models::Profile& p) {
    tried.push_back(p.id);
    if (p.id == "bad") {
      return QtFuture::makeExceptionalFuture<models::Profile>(std::make_exception_ptr(std::runtime_error("no")));
    }
    models::Profile next = p;
    next.lastUpdateDate = now;
    return QtFuture::makeReadyFuture(next);
  }});
  core::testing::LogCapture log;
  QFuture<void> pass = c.autoUpdateProfiles();
  testing::settle();
  ASSERT_TRUE(pass.isFinished());
  // Of the six profiles and the fixture's "p1", only two are due: the others have updates switched
  // off, were updated too recently or have no URL. "good" comes after "bad" and is still tried, so
  // one failure does not end the pass.
  EXPECT_EQ(tried, (std::vector<std::string>{"bad", "good"}));
  EXPECT_TRUE(log.has("no", enums::LogLevel::warning));
  const auto stored = std::ranges::find(global_->config.profiles, "good", &models::Profile::id);
  ASSERT_NE(stored, global_->config.profiles.end());
  EXPECT_TRUE(stored->lastUpdateDate);
}

TEST_F(AppControllerTest, UpdatesThatFailedBeforeTheEngineHadItsHomeRunAgainOnceItIsUp) {
  engine_.completed = false;  // the engine did not come up at start
  engine_.groups = {group("GLOBAL", {"a"}, "a")};
  // The interval of a day keeps a profile that was just updated from falling due again in the
  // later passes of this test, so each entry in `tried` has one clear cause.
  auto daily = [](models::Profile p) {
    p.autoUpdateDuration = std::chrono::hours(24);
    return p;
  };
  providers_->config.profiles.setProfile(daily(profile("due", "http://127.0.0.1:9/due")));
  std::vector<std::string> tried;
  bool checkable = false;  // whether the engine can check a profile file now
  AppController& c = controller({.downloadProfile = [&](const models::Profile& p) {
    tried.push_back(p.id);
    if (!checkable) {
      return QtFuture::makeExceptionalFuture<models::Profile>(
          std::make_exception_ptr(std::runtime_error("the engine did not answer")));
    }
    models::Profile next = p;
    next.lastUpdateDate = global_->services().now();
    return QtFuture::makeReadyFuture(next);
  }});
  // The pass fails while no engine is initialised. The controller remembers that, and this is what
  // makes it repeat the updates when the engine comes up.
  c.autoUpdateProfiles();
  testing::settle();
  EXPECT_EQ(tried, std::vector<std::string>{"due"});

  checkable = true;
  c.tryStartCore();  // the proxy started: the engine comes up with its home
  step(1s);
  EXPECT_EQ(tried, (std::vector<std::string>{"due", "due"}));
  const auto stored = std::ranges::find(global_->config.profiles, "due", &models::Profile::id);
  ASSERT_NE(stored, global_->config.profiles.end());
  EXPECT_TRUE(stored->lastUpdateDate);

  // A failure while the engine was up (a download that failed) waits for the next pass.
  checkable = false;
  providers_->config.profiles.setProfile(daily(profile("later", "http://127.0.0.1:9/later")));
  c.autoUpdateProfiles();
  testing::settle();
  EXPECT_EQ(tried, (std::vector<std::string>{"due", "due", "later"}));
  // The engine was initialised when "later" failed, so nothing was left waiting for it, and this
  // restart must not start another pass. "due" is not tried either, since it was updated moments
  // ago.
  c.restartCore();
  step(1s);
  EXPECT_EQ(tried, (std::vector<std::string>{"due", "due", "later"}));
}

TEST_F(AppControllerTest, AProfileChangeDropsDelaysAndStartsSmallerLists) {
  AppController& c = controller();
  c.setDelay(models::Delay{"a", "http://127.0.0.1:9/t", 100});
  c.handleChangeProfile();
  EXPECT_TRUE(app().delayDataSource.value().empty());
  // 500 is the controller's list capacity for a changed profile. New lists are put in place, so
  // entries from the old profile don't stay in view.
  EXPECT_EQ(app().logs.value()->maxLength(), 500u);
  EXPECT_EQ(app().requests.value()->maxLength(), 500u);
  step(10ms);
  EXPECT_EQ(std::ranges::count(engine_.calls, "setupConfig"), 1);
}

TEST_F(AppControllerTest, CloseAndBackFollowTheBlockAndTheMinimiseSetting) {
  // The block wins over the minimise setting: both blocked rows do nothing. Otherwise the settings
  // are saved first on either path, and the app then goes to the background or exits with status
  // 0.
  struct Case {
    bool blocked, minimise;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {true, true, {}},
      {true, false, {}},
      {false, true, {"save", "back"}},
      {false, false, {"save", "exit 0"}},
  };
  for (const Case& k : cases) {
    std::vector<std::string> did;
    AppController& c = controller({
        .savePreferences = [&] {
          did.emplace_back("save");
          return QtFuture::makeReadyFuture();
        },
        .exitApp = [&](int s) { did.push_back("exit " + std::to_string(s)); },
        .back = [&] {
          did.emplace_back("back");
          return QtFuture::makeReadyFuture();
        },
    });
    // The block is set explicitly in either case, so no row depends on what the row before it left
    // behind.
    if (k.blocked) {
      c.backBlock();
    } else {
      c.unBackBlock();
    }
    models::AppSettingProps s = global_->config.appSetting;
    s.minimizeOnExit = k.minimise;
    providers_->config.appSetting.setValue(s);
    c.handleBackOrExit();
    step(1s);
    EXPECT_EQ(did, k.want) << k.blocked << k.minimise;
  }
}

TEST_F(AppControllerTest, WindowTrayAndSwitchesFollowTheirState) {
  testing::FakeWindow window;
  testing::FakeTray tray;
  AppController& c = controller({.window = &window, .tray = &tray});
  c.updateVisible();
  // The toggle needs a known state to reverse. While the visibility is unknown it is treated as
  // shown, so the first call hides the window and the two after it show and hide it again.
  EXPECT_EQ(window.shown, false);  // visibility unknown: hidden
  c.updateVisible();
  EXPECT_EQ(window.shown, true);
  c.updateVisible();
  EXPECT_EQ(window.shown, false);

  c.updateSystemProxy();
  c.updateTray();
  // One state from two calls: switching the system proxy changes only the setting, and the tray is
  // told by `updateTray`. The value sent must already be the switched one.
  ASSERT_EQ(tray.states.size(), 1u);
  EXPECT_EQ(tray.states[0].systemProxy, !models::NetworkProps{}.systemProxy);
  c.updateTun();
  EXPECT_TRUE(global_->config.patchKorvoConfig.tun.enable);
  const bool launch = global_->config.appSetting.autoLaunch;
  c.updateAutoLaunch();
  EXPECT_EQ(global_->config.appSetting.autoLaunch, !launch);

  c.toPage(enums::PageLabel::proxies);
  EXPECT_EQ(app().currentPageLabel.value(), enums::PageLabel::proxies);
  c.updateViewSize(models::Size{800, 600});
  EXPECT_NE(app().viewSize.value(), (models::Size{800, 600}));  // after the frame
  step(1ms);
  EXPECT_EQ(app().viewSize.value(), (models::Size{800, 600}));

  // The mode hot key cycles rule, global, direct, and back to rule.
  std::vector<enums::Mode> modes;
  // Lets the pushes still pending from the switches above go out first. Otherwise they would be
  // counted with the mode changes below.
  step(700ms);
  const std::size_t updates = engine_.updated.size();
  for (int i = 0; i < 3; ++i) {
    c.updateMode();
    modes.push_back(global_->config.patchKorvoConfig.mode);
  }
  EXPECT_EQ(modes, (std::vector<enums::Mode>{enums::Mode::global, enums::Mode::direct, enums::Mode::rule}));
  step(700ms);
  // The three presses change the stored mode at once, but they fall within one debounce. The
  // engine gets a single push holding the last mode, rule, and never sees global or direct.
  ASSERT_EQ(engine_.updated.size(), updates + 1) << "one engine update for the three presses";
  EXPECT_EQ(engine_.updated.back().mode, enums::Mode::rule);
}

TEST_F(AppControllerTest, TheSystemBrightnessAndTheTrayFollowThePlatformAfterTheFrame) {
  models::Brightness platform = models::Brightness::light;
  ControllerHooks hooks;
  hooks.brightness = [&platform] { return platform; };
  AppController& c = controller(std::move(hooks));
  // The platform is read after the frame, at that moment: a change in between counts.
  c.updateBrightness();
  platform = models::Brightness::dark;
  EXPECT_EQ(app().systemBrightness.value(), models::Brightness::light);
  step(1ms);
  EXPECT_EQ(app().systemBrightness.value(), models::Brightness::dark);
  EXPECT_EQ(global_->appState.brightness, models::Brightness::dark);
  EXPECT_EQ(providers_->state.trayState.value().brightness, models::Brightness::dark);
  platform = models::Brightness::light;
  c.updateBrightness();
  step(1ms);
  EXPECT_EQ(providers_->state.trayState.value().brightness, models::Brightness::light);
}

// Bindings are matched by their action and not by their key. Giving `start` the key 9 changes the
// first entry where it stands, so the list keeps two entries and their order.
TEST_F(AppControllerTest, AHotKeyBindingReplacesItsActionInPlace) {
  AppController& c = controller();
  models::HotKeyAction start{enums::HotAction::start, 4, {}};
  models::HotKeyAction mode{enums::HotAction::mode, 5, {}};
  c.updateOrAddHotKeyAction(start);
  c.updateOrAddHotKeyAction(mode);
  start.key = 9;
  c.updateOrAddHotKeyAction(start);
  const auto& list = global_->config.hotKeyActions;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].action, enums::HotAction::start);
  EXPECT_EQ(list[0].key, 9);
  EXPECT_EQ(list[1].action, enums::HotAction::mode);
}

// The old address is cleared at once and the new one appears after 300 ms, so a view sees a
// visible change even when the address turns out to be the same.
TEST_F(AppControllerTest, TheLocalAddressIsBlankFor300ms) {
  AppController& c = controller({.localIpAddress = [] { return std::string("127.0.0.5"); }});
  app().localIp.setValue("127.0.0.4");
  c.updateLocalIp();
  EXPECT_FALSE(app().localIp.value());
  step(299ms);
  EXPECT_FALSE(app().localIp.value());
  step(1ms);
  EXPECT_EQ(app().localIp.value(), "127.0.0.5");
}

TEST_F(AppControllerTest, StartUpWithSilentLaunchHidesTheWindowAndStillAppliesTheProfile) {
  testing::FakeWindow window;
  testing::FakeTray tray;
  testing::FakeAutoLaunch launch;
  // Written straight into the config, so the notifier has to be reloaded before the controller
  // reads it at start-up.
  global_->config.appSetting.silentLaunch = true;
  global_->config.appSetting.autoLaunch = true;
  providers_->config.appSetting.reload();
  int tokens = 0, cleared = 0;
  engine_.groups = {group("GLOBAL", {"a"}, "a")};
  AppController& c = controller({
      .loadSavedToken = [&] {
        ++tokens;
        return QtFuture::makeReadyFuture();
      },
      .clearAccount = [&] { ++cleared; },
      .window = &window,
      .tray = &tray,
      .autoLaunch = &launch,
  });
  QFuture<void> done = c.init();
  step(1s);
  ASSERT_TRUE(done.isFinished());
  // A silent launch affects only the window. The tray, the auto-launch entry, the stored sign-in
  // and the engine's set-up run as in a normal start, and each is checked to happen once.
  EXPECT_EQ(window.shown, false);
  EXPECT_EQ(tray.states.size(), 1u);
  EXPECT_TRUE(launch.enabled);
  EXPECT_EQ(tokens, 1);
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(std::ranges::count(engine_.calls, "setupConfig"), 1);
  EXPECT_TRUE(app().init.value());
}

TEST_F(AppControllerTest, DelayResultsRefreshTheGroupsOnce5sAfterTheLastThenTheDebounce) {
  // The listener and the controller must share this debouncer. With one each, the same key would
  // stand for two separate timers and a refresh asked for by both would run twice.
  common::Debouncer shared(clock_);
  AppController& c = controller({.debouncer = &shared});
  core::CoreEventManager events;
  core::CoreEventEffects effects;
  effects.providers = providers_.get();
  effects.debouncer = &shared;
  effects.updateGroups = [&c] { c.updateGroups(); };
  core::CoreStateListener listener(events, effects);
  engine_.groups = {group("GLOBAL", {"a"}, "a")};
  for (int i = 0; i < 3; ++i) {
    listener.onDelay(models::Delay{"a", "http://127.0.0.1:9/t", 100 + i});
    step(1s);
  }
  EXPECT_EQ(*app().delayDataSource.value().find("http://127.0.0.1:9/t")->find("a"), 102);
  // The last result came at 2 s: the refresh is due 5 s + 600 ms later, once (now is 3 s).
  step(4599ms);
  EXPECT_EQ(std::ranges::count(engine_.calls, "getProxies"), 0);
  step(1ms);
  EXPECT_EQ(std::ranges::count(engine_.calls, "getProxies"), 1);
  // The controller's own refresh request joins a pending one under the same key.
  c.updateGroupsDebounce();
  // Two requests, one from each side, raise the count by only one, from 1 to 2, because the later
  // one replaces the pending one.
  listener.updateGroupsDebounce();
  step(1s);
  EXPECT_EQ(std::ranges::count(engine_.calls, "getProxies"), 2);
}

// `completed` stays false in the double, so each call finds an engine that is not up. While the
// first bring-up runs, the second call gets its outcome and "preload" is sent once; after it has
// ended, a third call starts a new one.
TEST_F(AppControllerTest, ASecondStartWhileTheEngineComesUpSharesTheFirst) {
  engine_.completed = false;
  engine_.groups = {group("GLOBAL", {"a"}, "a")};
  AppController& c = controller();
  QFuture<void> first = c.tryStartCore();
  QFuture<void> second = c.tryStartCore();
  step(1s);
  ASSERT_TRUE(first.isFinished() && second.isFinished());
  EXPECT_EQ(std::ranges::count(engine_.calls, "preload"), 1);
  EXPECT_TRUE(global_->isRestartingCore);
  c.tryStartCore();  // the earlier one has ended: a new bring-up
  step(1s);
  EXPECT_EQ(std::ranges::count(engine_.calls, "preload"), 2);
}

TEST_F(AppControllerTest, UpToDateAndFailedUpdateChecksAreShownOnlyWhenAsked) {
  testing::FakeDialogService dialogs;
  global_->setDialogService(&dialogs);
  // The dialog itself fails here, to show that an error while handling the record is caught and
  // turned into a message with the reason at its end.
  AppController& c = controller({.showUpdateDialog = [](const std::string&, const std::string&, const std::string&) {
    return QtFuture::makeExceptionalFuture<std::optional<bool>>(std::make_exception_ptr(std::runtime_error("gone")));
  }});
  // Without the second argument the check counts as one the user did not ask for, so "already the
  // latest version" stays silent. The same result with true is shown.
  c.checkUpdateResultHandle(std::nullopt);
  testing::settle();
  EXPECT_TRUE(dialogs.shown.empty());
  c.checkUpdateResultHandle(std::nullopt, true);
  testing::settle();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "Check for updates");
  EXPECT_EQ(dialogs.shown[0].message, "The current application is already the latest version");
  c.checkUpdateResultHandle(nlohmann::ordered_json{{"version", "9.0"}}, true);
  testing::settle();
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[1].message, "处理更新信息失败: gone");
  // The dialog service is a local of this test and the global state outlives it, so the pointer
  // has to be taken back before the function ends.
  global_->setDialogService(nullptr);
}

// A refused set-up does not end the application of the profile. The reason is shown once, the
// file's stamp is kept and the groups and providers are still read, so the views are filled from
// what the engine has.
TEST_F(AppControllerTest, ARefusedSetupIsANoticeAndTheListsAreStillFetched) {
  engine_.setupError = "config is broken";
  engine_.groups = {group("GLOBAL", {"a"}, "a")};
  AppController& c = controller({.profileLastModified = [](const std::string&) { return std::optional<std::int64_t>(7); }});
  std::vector<QString> notices;
  QObject::connect(global_.get(), &state::GlobalState::notice, [&](const QString& t) { notices.push_back(t); });
  c.applyProfile(true);
  testing::settle();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].toStdString(), "config is broken");
  EXPECT_EQ(c.lastProfileModified, 7);  // set also after a refusal
  EXPECT_EQ(app().groups.value().size(), 1u);
  EXPECT_NE(std::ranges::find(engine_.calls, "getExternalProviders"), engine_.calls.end());
  EXPECT_FALSE(app().loading.value());
}

TEST_F(AppControllerTest, AnUnsilencedApplyShowsLoadingOnlyUntilItsSetupEnds) {
  engine_.groups = {group("GLOBAL", {"a"}, "a")};
  AppController& c = controller();
  std::vector<std::pair<std::string, bool>> seen;
  // Each entry pairs the engine call with the loading value at the moment it was made. Checking
  // only afterwards would not show whether the indicator was still on during the two list fetches.
  engine_.onCall = [&](const char* name) { seen.emplace_back(name, app().loading.value()); };
  c.applyProfile();
  testing::settle();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"setupConfig", true}, {"getProxies", false}, {"getExternalProviders", false}}));
  EXPECT_FALSE(app().loading.value());
  // The callback refers to the local `seen`, while the engine double lives on in the fixture, so
  // it is removed before the list goes out of scope.
  engine_.onCall = nullptr;
}

TEST_F(AppControllerTest, NodeChoicesCloseConnectionsOnlyWhenSetAndStartToggles) {
  for (const bool close : {true, false}) {
    engine_.calls.clear();
    models::AppSettingProps s = global_->config.appSetting;
    s.closeConnections = close;
    providers_->config.appSetting.setValue(s);
    AppController& c = controller();
    c.changeProxy("Proxy", "jp");
    testing::settle();
    EXPECT_EQ(std::ranges::count(engine_.calls, "closeConnections"), close ? 1 : 0);
  }
  // A new controller has no configuration in force yet, so the first toggle also applies the
  // profile before it starts the listener. Only the listener calls are counted, and the extra
  // set-up does not disturb the check.
  AppController& c = controller();
  engine_.calls.clear();
  c.updateStart();  // stopped: starts
  step(10ms);
  EXPECT_TRUE(app().runTime.value());
  c.updateStart();  // running: stops
  step(10ms);
  EXPECT_FALSE(app().runTime.value());
  EXPECT_EQ(std::ranges::count(engine_.calls, "startListener"), 1);
  EXPECT_EQ(std::ranges::count(engine_.calls, "stopListener"), 1);
}

// The same start-up against the real engine program: connected, initialised,
// set up and started with its mixed port open, then an ordered exit that ends it.
TEST(AppControllerEngineTest, StartUpAndExitAgainstTheRealEngine) {
  // With `autoRun` on, the start-up ends with the proxy running, which the checks of the run time
  // and of the port need. The rule sends everything direct, so no geodata or other server is
  // involved.
  testing::RealEngineApp app(QUARNCORE_PATH, R"("rule":["MATCH,DIRECT"])",
                             [](state::GlobalState& g) { g.config.appSetting.autoRun = true; });
  ASSERT_EQ(app.start(), "");
  const providers::AppProviders& providers = *app.providers;
  EXPECT_EQ(providers.app.coreStatus.value(), CoreStatus::connected);
  EXPECT_TRUE(providers.app.init.value());
  ASSERT_FALSE(providers.app.groups.value().empty());
  EXPECT_EQ(providers.app.groups.value().front().name, "GLOBAL");
  EXPECT_TRUE(providers.app.runTime.value());
  // Connecting over TCP shows that the engine process really listens. The run time alone would
  // only show that the controller believes it does.
  QTcpSocket probe;
  probe.connectToHost(QHostAddress::LocalHost, app.mixed);
  EXPECT_TRUE(probe.waitForConnected(5000)) << "the mixed port is not open";
  probe.abort();

  const auto [status, engineGone] = app.exit();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(engineGone);
}

// A fresh home without geodata, whose site list cannot be had: the start
// fails with the engine's reason, naming the address and the cause, and the
// proxy stays stopped with no port open.
TEST(AppControllerEngineTest, AStartTheEngineRefusesShowsWhyAndStaysStopped) {
  // A free port on the local machine where nothing listens, so the download of the site list is
  // refused at once and the test needs no network. The GEOSITE rule makes the engine ask for that
  // list.
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::RealEngineApp::freePort());
  testing::RealEngineApp app(QUARNCORE_PATH,
                             R"("geox-url":{"geosite":")" + base + R"(/geosite.dat"},"rule":["GEOSITE,cn,DIRECT","MATCH,DIRECT"])");
  std::vector<std::string> notices;
  QObject::connect(&app.global, &state::GlobalState::notice, [&](const QString& t) { notices.push_back(t.toStdString()); });
  ASSERT_EQ(app.start(), "");
  // The start-up's own application of the profile has failed first.
  ASSERT_TRUE(app.until([&] { return !notices.empty(); }));
  // The start-up has already reported the same kind of failure. Clearing the list makes sure that
  // the notice checked below comes from the explicit start.
  notices.clear();
  QFuture<void> started = app.controller->updateStatus(true);
  // The virtual clock at the pace of the real one: the engine's refusal takes its time.
  QElapsedTimer real;
  real.start();
  // The controller waits on the virtual clock while the engine works in real time, so each round
  // waits 20 ms for real and moves the clock by the same amount. The limit of 30,000 ms ends the
  // loop if the engine never answers, and the assertion after it then fails.
  while (!started.isFinished() && real.elapsed() < 30000) {
    QTest::qWait(20);
    testing::advance(app.clock, 20ms);
  }
  ASSERT_TRUE(started.isFinished());
  EXPECT_FALSE(app.providers->app.runTime.value());
  ASSERT_FALSE(notices.empty());
  EXPECT_NE(notices.back().find("can't download GeoSite.dat: Get \"" + base + "\": "), std::string::npos) << notices.back();
  EXPECT_NE(notices.back().find("connection refused"), std::string::npos) << notices.back();
  QTcpSocket probe;
  probe.connectToHost(QHostAddress::LocalHost, app.mixed);
  // The opposite of the probe in the test above: after a refused start the connection must fail,
  // which shows that neither the engine's defaults nor a half-finished start opened the port.
  EXPECT_FALSE(probe.waitForConnected(1000)) << "a port listens after a refused start";
  app.exit();
}

}  // namespace
}  // namespace app::controller
