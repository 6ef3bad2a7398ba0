#include "app/state/global_state.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <limits>
#include <fstream>
#include <memory>
#include <set>

#include "app/common/future.h"
#include "app/common/lock.h"
#include "app/common/package_info.h"
#include "app/common/path.h"
#include "app/common/preferences.h"
#include "app/common/test_application.h"
#include "app/l10n/app_localizations.h"
#include "app/testing/event_loop.h"
#include "app/testing/fake_core.h"
#include "app/testing/fake_dialogs.h"
#include "app/testing/platform_fake.h"

namespace app::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::LockAttempt;

// A global state over an in-memory preference store, a temporary home, the
// virtual clock and the fake engine.
class GlobalStateTest : public ::testing::Test {
 protected:
  GlobalStateTest()
      : store_(std::make_shared<common::MemoryPreferenceStore>()),
        preferences_(store_),
        paths_(common::AppDirs{home_.path().toStdString(), home_.path().toStdString(), home_.path().toStdString()}) {}

  std::unique_ptr<GlobalState> make(std::string version = "1.2.3") {
    Services s;
    s.scheduler = &clock_;
    s.preferences = &preferences_;
    s.paths = &paths_;
    s.core = &core_;
    s.now = [this] { return common::DateTime(1'700'000'000'000'000 + clock_.now().count() * 1000, false); };
    s.appVersion = std::move(version);
    return std::make_unique<GlobalState>(std::move(s));
  }

  std::string home() const { return home_.path().toStdString(); }
  void step(std::chrono::milliseconds d) { testing::advance(clock_, d); }

  common::TestApplication app_;
  QTemporaryDir home_;
  std::shared_ptr<common::MemoryPreferenceStore> store_;
  common::Preferences preferences_;
  common::AppPath paths_;
  common::ManualScheduler clock_;
  testing::FakeCoreController core_;
};

TEST_F(GlobalStateTest, FirstStartTakesTheDefaultsAndWritesNothing) {
  auto g = make();
  g->init();
  EXPECT_EQ(g->config, models::Config{});
  EXPECT_FALSE(g->configUnreadable);
  EXPECT_FALSE(store_->get(common::Preferences::kConfig));
  ASSERT_TRUE(l10n::AppLocalizations::current());  // the platform's locale, or English

  // The texts follow the locale the settings name.
  models::Config stored;
  stored.appSetting.locale = "ja_JP";
  ASSERT_TRUE(preferences_.saveConfig(stored));
  make()->init();
  EXPECT_EQ(l10n::AppLocalizations::current()->localeName(), "ja_JP");
}

TEST_F(GlobalStateTest, LegacyOverlayMovesIntoTheSettingsOnce) {
  models::Config stored;
  stored.overrideDns = true;
  ASSERT_TRUE(preferences_.saveConfig(stored));
  models::KorvoConfig legacy;
  legacy.mixedPort = 7999;
  ASSERT_TRUE(store_->set(common::Preferences::kKorvoConfig, legacy.toJson().dump()));

  auto g = make();
  int replaced = 0;
  QObject::connect(g.get(), &GlobalState::configReplaced, [&] { ++replaced; });
  g->init();
  EXPECT_EQ(g->config.patchKorvoConfig, legacy);
  EXPECT_TRUE(g->config.overrideDns);
  EXPECT_EQ(replaced, 1);
  EXPECT_FALSE(store_->get(common::Preferences::kKorvoConfig));
  EXPECT_EQ(preferences_.getConfig().value().value(), g->config);
}

TEST_F(GlobalStateTest, UnreadableSettingsAreKeptAsABackupAndTheStoreIsLeftAlone) {
  for (const char* bad : {"{not json", "[1, 2]", R"({"profiles": 3})"}) {
    ASSERT_TRUE(store_->set(common::Preferences::kConfig, std::string(bad)));
    const fs::path profiles = home() + "/profiles";
    fs::create_directories(profiles);
    std::ofstream(profiles / "mine.yaml") << "proxies: []";

    auto g = make();
    g->init();
    EXPECT_EQ(g->config, models::Config{}) << bad;
    EXPECT_TRUE(g->configUnreadable);
    // The bad text stays in the store until the user changes a setting, and a copy lies beside the preferences.
    EXPECT_EQ(std::get<std::string>(*store_->get(common::Preferences::kConfig)), bad);
    bool backedUp = false;
    for (const auto& e : fs::directory_iterator(home())) {
      if (e.path().filename().string().starts_with("config-unreadable-")) {
        std::ifstream in(e.path());
        backedUp |= std::string(std::istreambuf_iterator<char>(in), {}) == bad;
        fs::remove(e.path());
      }
    }
    EXPECT_TRUE(backedUp) << bad;
    EXPECT_EQ(g->shakingStore().result(), "skipped");
    EXPECT_TRUE(fs::exists(profiles / "mine.yaml"));
  }
}

TEST_F(GlobalStateTest, AStoreThatDoesNotReadKeepsTheProfileFilesAtThisStartAndTheNext) {
  // The preferences file a save on a full disk once left: no bytes.
  const fs::path profiles = home() + "/profiles";
  fs::create_directories(profiles / "providers" / "mine");
  std::ofstream(profiles / "mine.yaml") << "proxies: []";
  std::ofstream(home() + "/preferences.json");
  auto start = [this] {
    common::Preferences prefs(std::make_shared<common::JsonFilePreferenceStore>(home() + "/preferences.json"));
    Services s;
    s.scheduler = &clock_;
    s.preferences = &prefs;
    s.paths = &paths_;
    GlobalState g(std::move(s));
    g.init();
    EXPECT_EQ(g.config, models::Config{});
    const std::string cleaned = g.shakingStore().result();
    // The defaults in force are saved, as any change would.
    EXPECT_TRUE(prefs.saveConfig(g.config));
    return cleaned;
  };
  EXPECT_EQ(start(), "skipped");
  const QStringList aside = QDir(QString::fromStdString(home())).entryList({"preferences-unreadable-*.json"});
  EXPECT_EQ(aside.size(), 1);
  // The next start reads a store without profiles; the copy set aside still keeps their files.
  EXPECT_EQ(start(), "skipped");
  EXPECT_TRUE(fs::exists(profiles / "mine.yaml"));
  EXPECT_TRUE(fs::exists(profiles / "providers" / "mine"));
  // Once the copy is gone, cleaning follows the profile list again.
  for (const QString& name : aside) fs::remove(home() + "/" + name.toStdString());
  EXPECT_EQ(start(), "");
  EXPECT_FALSE(fs::exists(profiles / "mine.yaml"));
}

TEST_F(GlobalStateTest, StoreCleaningKeepsOnlyWhatProfilesOwn) {
  // Once in a plain home, once in a home under a directory named "providers":
  // only an entry's own name spares it, never the path it lies in.
  for (const std::string& base : {home() + "/plain", home() + "/providers/home"}) {
    const fs::path profiles = base + "/profiles";
    const fs::path providers = profiles / "providers";
    for (const char* dir : {"a", "b", "c"}) fs::create_directories(providers / dir / "proxies");
    for (const char* file : {"a.yaml", "c.yaml", ".hidden", "my-providers-notes.yaml", "providers.yaml"})
      std::ofstream(profiles / file) << "x";
    fs::create_directories(profiles / "old-providers-cache");

    EXPECT_EQ(cleanProfileStore(profiles.string(), providers.string(), {"a", "b"}), "") << base;
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(profiles)) {
      if (e.path().filename() != "proxies") left.insert(fs::relative(e.path(), profiles).string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"a.yaml", "my-providers-notes.yaml", "providers.yaml",
                                           "old-providers-cache", "providers", "providers/a", "providers/b"}))
        << base;

    // No profiles: everything goes but what holds "providers" in its name; the providers directory is emptied.
    EXPECT_EQ(cleanProfileStore(profiles.string(), providers.string(), {}), "");
    EXPECT_TRUE(fs::exists(providers));
    EXPECT_TRUE(fs::is_empty(providers));
    std::set<std::string> rest;
    for (const auto& e : fs::directory_iterator(profiles)) rest.insert(e.path().filename().string());
    EXPECT_EQ(rest, (std::set<std::string>{"my-providers-notes.yaml", "providers.yaml", "old-providers-cache",
                                           "providers"}))
        << base;
  }
  // Missing directories are nothing to clean.
  EXPECT_EQ(cleanProfileStore(home() + "/none", home() + "/none/providers", {}), "");
}

TEST_F(GlobalStateTest, TheStartTakesThePlatformsBrightnessAndAccentElseTheDefaultAccent) {
  struct Case {
    models::Brightness brightness;
    std::optional<std::uint32_t> accent;
    std::uint32_t expectedAccent;
  };
  for (const Case& c : {Case{models::Brightness::dark, 0xFF336699u, 0xFF336699u},
                        Case{models::Brightness::light, std::nullopt, GlobalState::kDefaultAccentColor}}) {
    Services s;
    s.scheduler = &clock_;
    s.preferences = &preferences_;
    s.paths = &paths_;
    s.brightness = [&c] { return c.brightness; };
    s.accentColor = [&c] { return c.accent; };
    GlobalState g(std::move(s));
    testing::FakeWindow window;
    ASSERT_TRUE(g.initApp(14, window, [] { return LockAttempt{LockAttempt::Outcome::acquired, ""}; }));
    EXPECT_EQ(g.appState.brightness, c.brightness);
    EXPECT_EQ(g.accentColor, c.expectedAccent);
  }
}

TEST_F(GlobalStateTest, AStoredWindowSizeOutOfRangeIsCutToTheScreenAndReplaced) {
  const common::ScreenArea laptop{0, 0, 1366, 740};
  struct Case {
    double width, height;
    double wantWidth, wantHeight;
  };
  const Case cases[] = {
      {40000, 40000, 1366, 740},
      {1e308, 1e308, 1366, 740},
      {20000, 20000, 1366, 740},
      {11520, 2160, 1366, 740},
      {std::nan(""), -5, 800, 600},
      {100, 100, 380, 400},     // below the window's minimum
      {1024, 700, 1024, 700},   // fits: as stored
  };
  for (const Case& c : cases) {
    models::Config stored;
    stored.windowProps.width = c.width;
    stored.windowProps.height = c.height;
    stored.windowProps.left = 9000;
    ASSERT_TRUE(preferences_.saveConfig(stored));
    auto g = make();
    testing::FakeWindow window;
    window.area = laptop;
    ASSERT_TRUE(g->initApp(14, window, [] { return LockAttempt{LockAttempt::Outcome::acquired, ""}; }));
    ASSERT_TRUE(window.prepared);
    EXPECT_EQ(window.prepared->width, c.wantWidth) << c.width;
    EXPECT_EQ(window.prepared->height, c.wantHeight) << c.height;
    // The record in force (saved with the next save) holds the bounded size; the stored place stays.
    EXPECT_EQ(g->config.windowProps.width, c.wantWidth);
    EXPECT_EQ(g->config.windowProps.height, c.wantHeight);
    EXPECT_EQ(g->config.windowProps.left, 9000);
  }
  // Without a known screen only what no screen could take is replaced.
  models::Config stored;
  stored.windowProps.width = std::numeric_limits<double>::infinity();
  stored.windowProps.height = 40000;
  ASSERT_TRUE(preferences_.saveConfig(stored));
  auto g = make();
  testing::FakeWindow window;
  ASSERT_TRUE(g->initApp(14, window, [] { return LockAttempt{LockAttempt::Outcome::acquired, ""}; }));
  EXPECT_EQ(window.prepared->width, 800);
  EXPECT_EQ(window.prepared->height, 40000);
}

TEST_F(GlobalStateTest, StartUpRunsOnTheWorkerAndASecondCopyEndsWithZero) {
  models::Config stored;
  models::Profile a;
  a.id = "a";
  stored.profiles = {a};
  stored.windowProps.width = 900;
  ASSERT_TRUE(preferences_.saveConfig(stored));
  const fs::path profiles = home() + "/profiles";
  fs::create_directories(profiles);
  std::ofstream(profiles / "a.yaml") << "x";
  std::ofstream(profiles / "c.yaml") << "x";

  auto g = make();
  testing::FakeWindow window;
  common::SingleInstanceLock first;
  ASSERT_TRUE(first.acquire(home() + "/QuarnCore.lock").acquired());
  ASSERT_TRUE(g->initApp(14, window, [] { return LockAttempt{LockAttempt::Outcome::acquired, ""}; }));
  EXPECT_FALSE(g->isPre);
  EXPECT_EQ(g->appState.version, 14);
  EXPECT_EQ(g->appState.logs->maxLength(), 1000u);
  EXPECT_EQ(g->appState.traffics->maxLength(), 30u);
  EXPECT_EQ(g->appState.coreStatus, enums::CoreStatus::connecting);
  EXPECT_EQ(g->accentColor, GlobalState::kDefaultAccentColor);
  ASSERT_TRUE(window.prepared);
  EXPECT_EQ(window.prepared->width, 900);
  EXPECT_TRUE(window.prepared->titleBarHidden);
  EXPECT_EQ(g->shakingStore().result(), "");
  EXPECT_FALSE(fs::exists(profiles / "c.yaml"));
  EXPECT_TRUE(fs::exists(profiles / "a.yaml"));

  // The second copy finds the lock taken and ends before any view exists.
  common::SingleInstanceLock second;
  auto g2 = make();
  testing::FakeWindow window2;
  EXPECT_FALSE(g2->initApp(14, window2, [&] { return second.acquire(home() + "/QuarnCore.lock"); }));
  EXPECT_EQ(window2.exitStatus, 0);
  EXPECT_FALSE(window2.prepared);
}

TEST_F(GlobalStateTest, UpdateLoopStartsEachPassASecondAfterTheLastEnded) {
  auto g = make();
  std::vector<std::string> ran;
  common::Completer<bool>* slow = nullptr;
  std::vector<common::Completer<bool>> pending;
  auto task = [&](std::string name, bool hold) -> UpdateTask {
    return [&, name, hold] {
      ran.push_back(name);
      if (!hold) return QtFuture::makeReadyFuture();
      pending.emplace_back();
      slow = &pending.back();
      return slow->future().then([](bool) {});
    };
  };
  pending.reserve(16);
  g->handleStart(std::vector<UpdateTask>{task("a", false), task("b", true)});
  step(0ms);
  EXPECT_EQ(core_.calls, std::vector<std::string>{"startListener"});
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  step(5000ms);  // b has not finished: no pass is due
  EXPECT_EQ(ran.size(), 2u);
  slow->complete(true);
  step(999ms);
  EXPECT_EQ(ran.size(), 2u);
  step(1ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "a", "b"}));

  // A stop while b runs: the pass ends but arms no further timer.
  g->handleStop();
  step(0ms);
  slow->complete(true);
  step(3000ms);
  EXPECT_EQ(ran.size(), 4u);
  EXPECT_FALSE(g->updateLoopActive());
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"startListener", "stopListener"}));
  EXPECT_FALSE(g->isStart());
}

TEST_F(GlobalStateTest, AStopClosesTheListenersFirstAndNothingRunsOnMeanwhile) {
  auto g = make();
  int runs = 0;
  std::vector<common::Completer<bool>> pending;
  pending.reserve(16);
  g->handleStart(std::vector<UpdateTask>{[&] {
    ++runs;
    pending.emplace_back();
    return pending.back().future().then([](bool) {});
  }});
  step(0ms);
  ASSERT_EQ(runs, 1);
  // Case 1: the stop comes while a pass runs; the pass ends while the listeners close.
  core_.hold = true;
  QFuture<void> stopped = g->handleStop();
  EXPECT_FALSE(g->isStart());
  pending.back().complete(true);
  step(3000ms);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clock_.pending(), 0u) << "no timer armed after the stop";
  core_.release();
  step(0ms);
  EXPECT_TRUE(stopped.isFinished());
  EXPECT_FALSE(g->updateLoopActive());

  // Case 2: the stop comes while the next pass is scheduled; the timer is
  // cancelled only once the listeners are closed, and its expiry meanwhile starts nothing.
  core_.hold = false;
  g->handleStart();
  step(0ms);
  ASSERT_EQ(runs, 2);
  pending.back().complete(true);
  step(0ms);
  core_.hold = true;
  stopped = g->handleStop();
  step(3000ms);
  EXPECT_EQ(runs, 2);
  core_.release();
  step(3000ms);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(g->updateLoopActive());
  EXPECT_EQ(clock_.pending(), 0u);
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"startListener", "stopListener", "startListener", "stopListener"}));
}

TEST_F(GlobalStateTest, AStopAndStartWithinOnePassKeepOneLoop) {
  auto g = make();
  int runs = 0;
  std::vector<common::Completer<bool>> pending;
  pending.reserve(16);
  g->startUpdateTasks(std::vector<UpdateTask>{[&] {
    ++runs;
    pending.emplace_back();
    return pending.back().future().then([](bool) {});
  }});
  g->stopUpdateTasks();
  g->startUpdateTasks();  // during the pass: the running pass carries the loop on
  g->startUpdateTasks();
  EXPECT_EQ(runs, 1);
  pending.back().complete(true);
  step(1000ms);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(clock_.pending(), 0u);  // the second pass is running; one loop only
}

TEST_F(GlobalStateTest, AFailingTaskStopsTheLoopAndEmptyTasksArmNothing) {
  auto g = make();
  g->handleStart(std::vector<UpdateTask>{});
  step(0ms);
  EXPECT_FALSE(g->updateLoopActive());
  EXPECT_EQ(clock_.pending(), 0u);

  int after = 0;
  g->startUpdateTasks(std::vector<UpdateTask>{
      [] { return QtFuture::makeExceptionalFuture(std::make_exception_ptr(std::runtime_error("x"))); },
      [&] {
        ++after;
        return QtFuture::makeReadyFuture();
      }});
  step(3000ms);
  EXPECT_EQ(after, 0);
  EXPECT_FALSE(g->updateLoopActive());
}

TEST_F(GlobalStateTest, HeadlessServiceSetsUpWithoutTunAndOpensTheListeners) {
  models::Config stored;
  stored.patchKorvoConfig.tun.enable = true;
  stored.patchKorvoConfig.mixedPort = 7777;
  ASSERT_TRUE(preferences_.saveConfig(stored));
  auto g = make();
  g->service(14);
  step(0ms);
  EXPECT_TRUE(g->isService);
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"preload", "init 14", "setupConfig", "startListener"}));
  ASSERT_EQ(core_.setUp.size(), 1u);
  EXPECT_FALSE(core_.setUp[0].tun.enable);
  EXPECT_EQ(core_.setUp[0].mixedPort, 7777);
  EXPECT_TRUE(g->startTime);
  EXPECT_FALSE(g->updateLoopActive());  // no tasks: the loop does not run
  EXPECT_TRUE(g->isPre);  // no runtime state, window or lock
}

TEST_F(GlobalStateTest, StartTimeUserAgentAndNotices) {
  auto g = make();
  g->handleStart();
  const auto first = g->startTime;
  step(10ms);
  EXPECT_TRUE(g->isStart());
  g->handleStart();
  EXPECT_EQ(g->startTime, first);  // a second start keeps the first time

  EXPECT_EQ(g->ua(), common::defaultUserAgent("1.2.3"));
  g->config.patchKorvoConfig.globalUa = "";
  EXPECT_EQ(g->ua(), "");  // only a missing one falls back
  // A host that set no version: the built one, never "Wexmont/v korvo-sorrel".
  EXPECT_EQ(make("")->ua(), common::defaultUserAgent(common::appVersion()));
  EXPECT_NE(common::appVersion(), "");

  EXPECT_THROW(g->showMessage("m").waitForFinished(), std::runtime_error);  // no views yet
  testing::FakeDialogService dialogs;
  g->setDialogService(&dialogs);
  dialogs.answer = true;
  EXPECT_EQ(g->showMessage("m", std::nullopt, false).result(), true);
  EXPECT_EQ(dialogs.shown.at(0), (common::MessageDialog{"tip", "m", false, "", "Confirm"}));
  dialogs.answer.reset();
  EXPECT_EQ(g->showMessage("m", "T").result(), std::nullopt);  // dismissed
  EXPECT_EQ(dialogs.shown.at(1), (common::MessageDialog{"T", "m", true, "Cancel", "Confirm"}));

  std::vector<QString> notices;
  QObject::connect(g.get(), &GlobalState::notice, [&](const QString& t) { notices.push_back(t); });
  g->showNotifier("");
  g->showNotifier("hello");
  EXPECT_EQ(notices, std::vector<QString>{"hello"});
}

}  // namespace
}  // namespace app::state
