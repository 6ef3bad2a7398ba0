/*
 * Tests the event path against a fake engine run as a separate process, from its socket lines
 * through the service, manager and listener into app state. Debounce times run on a manual clock
 * moved by advance, while replies and process exits happen in real time and are awaited. A test
 * calls listen after any preload it needs, since building the listener sends a log command at
 * once.
 */
#include "app/core/event.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/common/function.h"
#include "app/common/path.h"
#include "app/common/test_application.h"
#include "app/core/controller.h"
#include "app/core/test_support.h"
#include "app/providers/providers.h"
#include "app/state/global_state.h"

namespace app::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::await;
using testing::waitUntil;

class EventTest : public ::testing::Test {
 protected:
  EventTest() : global_(makeServices()), debouncer_(clock_) {
    global_.appState = models::AppState::initial(models::Brightness::light, 14);
    providers_ = std::make_unique<providers::AppProviders>(global_);
    CoreServiceOptions o;
    o.corePath = FAKE_ENGINE_PATH;
    o.socketDir = testing::freshDir("events") + "/link";
    o.scheduler = &clock_;
    service_ = std::make_unique<CoreService>(o);
    // Joins the service to manager_, but events reach no listener until a test calls listen.
    service_->eventSink = [this](const models::CoreEvent& e) { manager_.sendEvent(e); };
    EXPECT_EQ(service_->initServer(), "");
    controller_ = std::make_unique<CoreController>(*service_, CoreControllerOptions{});
    QObject::connect(&global_, &state::GlobalState::notice, [this](const QString& t) { notices_.push_back(t.toStdString()); });
  }
  state::Services makeServices() {
    state::Services s;
    s.scheduler = &clock_;
    return s;
  }
  void listen() {
    CoreEventEffects e{providers_.get(), &global_, controller_.get(), &debouncer_, [this] { return foreground_; },
                       [this] { ++refreshes_; }, [this] { ++runsEnded_; }};
    listener_ = std::make_unique<CoreStateListener>(manager_, e);
  }
  void advance(std::chrono::milliseconds d) { testing::advance(clock_, d); }
  // The log list can be unset before the first line arrives, and then counts as zero.
  std::size_t logCount() { return providers_->app.logs.value() ? providers_->app.logs.value()->size() : 0; }

  common::TestApplication app_;
  // Declared before global_ and debouncer_, which are built with it. Members are destroyed in
  // reverse, so listener_ goes while manager_ still exists for it to unregister from.
  common::ManualScheduler clock_;
  state::GlobalState global_;
  common::Debouncer debouncer_;
  std::unique_ptr<providers::AppProviders> providers_;
  CoreEventManager manager_;
  std::unique_ptr<CoreService> service_;
  std::unique_ptr<CoreController> controller_;
  std::unique_ptr<CoreStateListener> listener_;
  std::vector<std::string> notices_;
  bool foreground_ = true;
  int refreshes_ = 0;
  int runsEnded_ = 0;
};

TEST_F(EventTest, EngineEventsBecomeLogsNoticesDelaysAndARefresh) {
  ASSERT_EQ(await(controller_->preload()), "");
  listen();
  controller_->resetTraffic();  // the fake pushes two error lines, a delay and a loaded provider
  // The provider event comes last, so a pending updateGroups shows that the whole batch has
  // arrived. The earlier delay cannot cause it, as its own debounce needs the clock to move.
  ASSERT_TRUE(waitUntil([&] { return logCount() == 2 && refreshes_ == 0 && debouncer_.isPending(enums::FunctionTag::updateGroups); }));
  const auto& logs = *providers_->app.logs.value();
  std::vector<std::string> payloads;
  for (const auto& l : logs.items()) payloads.push_back(l.payload);
  EXPECT_EQ(payloads[0], "dial failed: context deadline exceeded");
  EXPECT_EQ(payloads[1].find("8.8.4.4"), std::string::npos) << payloads[1];  // a public address is masked
  // Only the second error line is a notice; the first holds a quiet text.
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0], payloads[1]);
  const auto& delays = global_.appState.delayMap;
  ASSERT_TRUE(delays.contains("http://127.0.0.1/t"));
  EXPECT_EQ(*delays.find("http://127.0.0.1/t")->find("direct-node"), 42);
  // Long enough for updateGroups but not for the delay's own 5 s wait, so exactly one refresh is
  // due.
  advance(600ms);  // the unknown provider changes nothing and still refreshes the groups
  EXPECT_EQ(refreshes_, 1);
}

TEST_F(EventTest, FortyDelaysGiveOneRefreshFiveSecondsAndSixHundredMillisecondsAfterTheLast) {
  listen();
  for (int i = 0; i < 40; ++i) {
    listener_->onDelay({"n" + std::to_string(i), "http://127.0.0.1/t", i});
    advance(50ms);
  }
  // The loop has already moved 50 ms past the last delay: 50 + 5549 = 5599 ms, one short of the
  // 5600 ms at which the refresh is due.
  advance(5600ms - 50ms - 1ms);
  EXPECT_EQ(refreshes_, 0);
  advance(1ms);
  EXPECT_EQ(refreshes_, 1);
  advance(10s);
  EXPECT_EQ(refreshes_, 1);
}

TEST_F(EventTest, TheLogStreamFollowsTheSetting) {
  ASSERT_EQ(await(controller_->preload()), "");
  listen();  // off: stopLog at once, so no lines
  auto setting = global_.config.appSetting;
  setting.openLogs = true;
  // Set through the provider, because the listener reacts to its changed signal; editing the local
  // copy alone reaches nothing.
  providers_->config.appSetting.setValue(setting);
  ASSERT_TRUE(waitUntil([&] { return logCount() == 1; }));  // the fake's "log stream on"
  EXPECT_EQ((*providers_->app.logs.value())[0].payload, "log stream on");
}

TEST_F(EventTest, AClosedLinkShowsOneNoticeMarksDisconnectedAndStopsTheEngine) {
  // The second round has the restart flag set, which suppresses the notice while the disconnect,
  // shutdown and end of the run still happen.
  for (bool restarting : {false, true}) {
    SCOPED_TRACE(restarting);
    notices_.clear();
    runsEnded_ = 0;
    ASSERT_EQ(await(controller_->preload()), "");
    if (!listener_) listen();
    // Read before the link closes, since enginePid is 0 after the shutdown.
    const auto pid = service_->enginePid();
    providers_->app.coreStatus.setValue(enums::CoreStatus::connected);
    global_.isRestartingCore = restarting;
    controller_->closeConnections();  // the fake closes the link and exits
    ASSERT_TRUE(waitUntil([&] { return providers_->app.coreStatus.value() == enums::CoreStatus::disconnected; }));
    EXPECT_EQ(notices_, restarting ? std::vector<std::string>{} : std::vector<std::string>{"socket done"});
    EXPECT_FALSE(global_.isRestartingCore);
    EXPECT_EQ(service_->enginePid(), 0);
    EXPECT_TRUE(waitUntil([&] { return testing::processGone(pid); }));
    EXPECT_EQ(runsEnded_, 1) << "the run ends with its engine";
    // This call adds a notice too, which the clear at the top of the next round removes.
    listener_->onCrash("socket done");  // a second event while disconnected ends nothing again
    EXPECT_EQ(runsEnded_, 1);
  }
}

}  // namespace
}  // namespace app::core
