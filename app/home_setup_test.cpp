// The subscription check of the home frame over the real controller, panel
// client and profile files, against the fake panel: signed in, the "data"
// profile is imported from the panel's subscription, made current, its
// groups loaded, and each distinct node's delay tested once 500 ms later.
#include "app/home_setup.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/api/panel_client.h"
#include "app/frame_setup.h"
#include "app/proxies/subscription_renewal.h"
#include "app/common/base/secret_store.h"
#include "app/common/future.h"
#include "app/common/path.h"
#include "app/common/preferences.h"
#include "app/common/scheduler.h"
#include "app/common/test_application.h"
#include "app/controller/engine.h"
#include "app/core/test_support.h"
#include "app/http/http_client.h"
#include "app/http/proxy_routing.h"
#include "app/profiles/profile_files.h"
#include "app/providers/providers.h"
#include "app/providers/user_data.h"
#include "app/state/global_state.h"
#include "app/testing/fake_panel.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// The engine side as the controller sees it: set-ups succeed, the groups are
// the imported profile's nodes, and every delay test is recorded.
class NodeEngine final : public controller::Engine {
 public:
  QFuture<std::string> preload() override { return QtFuture::makeReadyFuture(std::string()); }
  QFuture<bool> isInit() override { return QtFuture::makeReadyFuture(true); }
  QFuture<bool> init(int) override { return QtFuture::makeReadyFuture(true); }
  QFuture<std::string> setupConfig(const models::KorvoConfig&, std::function<void()>) override {
    ++setups;
    if (setupGate) return setupGate->future().then([](bool) { return std::string(); });
    return QtFuture::makeReadyFuture(std::string());
  }
  QFuture<bool> startListener() override { return QtFuture::makeReadyFuture(true); }
  QFuture<bool> stopListener() override { return QtFuture::makeReadyFuture(true); }
  bool isCompleted() const override { return true; }
  bool isInitialised() const override { return true; }
  QFuture<std::string> updateConfig(const models::UpdateParams&) override {
    return QtFuture::makeReadyFuture(std::string());
  }
  QFuture<std::vector<models::Group>> getProxiesGroups(const std::string&, const models::DelayMap&,
                                                       const models::StringMap&, enums::ProxiesSortType) override {
    return QtFuture::makeReadyFuture(setups > 0 ? groups : std::vector<models::Group>{});
  }
  QFuture<std::vector<models::ExternalProvider>> getExternalProviders() override {
    return QtFuture::makeReadyFuture(std::vector<models::ExternalProvider>{});
  }
  QFuture<std::string> changeProxy(const models::ChangeProxyParams&) override {
    return QtFuture::makeReadyFuture(std::string());
  }
  QFuture<models::Delay> getDelay(const std::string& url, const std::string& name) override {
    delays.emplace_back(name, url);
    return QtFuture::makeReadyFuture(models::Delay{name, url, 42});
  }
  QFuture<std::string> deleteFile(const std::string&) override { return QtFuture::makeReadyFuture(std::string()); }
  QFuture<models::Traffic> getTraffic(bool) override { return QtFuture::makeReadyFuture(models::Traffic{}); }
  QFuture<models::Traffic> getTotalTraffic(bool) override { return QtFuture::makeReadyFuture(models::Traffic{}); }
  void resetTraffic() override {}
  void closeConnections() override {}
  void shutdown() override {}
  void destroy() override {}

  int setups = 0;
  std::optional<common::Completer<bool>> setupGate;  // when set, set-ups wait for it
  std::vector<models::Group> groups;
  std::vector<std::pair<std::string, std::string>> delays;  // name, test URL
};

models::Group group(std::string name, std::vector<std::string> members) {
  models::Group g;
  g.name = std::move(name);
  for (auto& m : members) {
    models::Proxy p;
    p.name = m;
    g.all.push_back(p);
  }
  g.now = g.all.empty() ? "" : g.all.front().name;
  g.hidden = false;  // as the engine reports its groups
  return g;
}

testing::FakePanel& fakePanel() {
  static testing::FakePanel fake(PYTHON3_PATH, FAKE_PANEL_PATH);
  return fake;
}

class HomeSetupImportTest : public ::testing::Test {
 protected:
  HomeSetupImportTest()
      : preferences_(std::make_shared<common::MemoryPreferenceStore>()),
        paths_(common::AppDirs{home_.path().toStdString(), home_.path().toStdString(), home_.path().toStdString()}) {
    http::uninstallHttpOverrides();
    common::installSecretStore(secrets_);
    state::Services s;
    s.scheduler = &scheduler_;
    s.preferences = &preferences_;
    s.paths = &paths_;
    s.core = &engine_;
    s.appVersion = "1.2.3";
    global_ = std::make_unique<state::GlobalState>(std::move(s));
    global_->appState = models::AppState::initial(models::Brightness::light, 14);
    global_->appState.isInit = true;
    global_->config.appSetting.testUrl = "http://127.0.0.1:9/t";
    providers_ = std::make_unique<providers::AppProviders>(*global_);
    controller::ControllerHooks hooks;
    hooks.downloadProfile = [this](const models::Profile& p) { return files_->update(p); };
    controller_ = std::make_unique<controller::AppController>(*global_, *providers_, engine_, scheduler_, std::move(hooks));
    engine_.groups = {group("GLOBAL", {"DIRECT", "Proxy", "local-a", "local-b"}), group("Proxy", {"local-a", "local-b"})};

    profiles::ProfileFilesOptions o;
    o.paths = &paths_;
    o.download = [this](const std::string& url) {
      const QUrl address(QString::fromStdString(url));
      ++downloads_;
      if (!downloadGate_) return download_.get(address);
      return downloadGate_->future().then([this, address](bool) { return download_.get(address); }).unwrap();
    };
    o.validate = [this](const QByteArray& bytes) {
      ++validations_;
      return QtFuture::makeReadyFuture(bytes.contains("proxies:") ? std::string() : std::string("not a profile"));
    };
    files_ = std::make_unique<profiles::ProfileFiles>(o);
    EXPECT_TRUE(panel_.setBaseUrl(fakePanel().apiBase()));
  }
  ~HomeSetupImportTest() override { providers::subscribeInfoProvider().clearSubscribeInfo(); }

  // Signs in at the fake panel; false when that fails.
  bool signIn() {
    bool signedIn = false;
    panel_.login("user@example.test", "secret1").then([&](const api::Result<nlohmann::ordered_json>& r) {
      signedIn = r.isSuccess();
    });
    return core::testing::waitUntil([&] { return signedIn; }, 15s);
  }

  std::unique_ptr<home::SubscriptionCheck> check() {
    auto c = std::make_unique<home::SubscriptionCheck>(
        subscriptionCheckHost(*controller_, *global_, *providers_, panel_, *files_));
    return c;
  }

  // The node sheet's renewal, as the renew button starts it.
  auto renewal() {
    return proxies::renewSubscription(renewSteps(*controller_, *global_, *providers_, panel_, *files_));
  }

  // The check (its delay test without a pause) or the renewal, started.
  struct Run {
    std::unique_ptr<home::SubscriptionCheck> check;
    std::shared_ptr<bool> checkEnded = std::make_shared<bool>(false);
    std::optional<QFuture<std::optional<proxies::MessageData>>> renewal;
  };
  Run start(bool renew) {
    Run run;
    if (renew) {
      run.renewal = renewal();
      return run;
    }
    run.check = check();
    run.check->setDelayTestPause(0);
    QObject::connect(run.check.get(), &home::SubscriptionCheck::checkEnded,
                     [ended = run.checkEnded] { *ended = true; });
    run.check->check();
    return run;
  }
  // Waits until `run` ended, then for a turn of the loop: a delay test it started has begun by then.
  static bool settle(const Run& run) {
    if (!core::testing::waitUntil([&] { return run.renewal ? run.renewal->isFinished() : *run.checkEnded; }, 15s))
      return false;
    bool turned = false;
    QTimer::singleShot(0, [&] { turned = true; });
    return core::testing::waitUntil([&] { return turned; }, 15s);
  }

  // The "data" profile of the fake's account as the last check left it a day ago.
  static models::Profile dayOldSubscription() {
    models::Profile old = home::newSubscriptionProfile(fakePanel().url("/sub/tok-7f3a").toString().toStdString());
    old.lastUpdateDate = common::DateTime((QDateTime::currentMSecsSinceEpoch() - 25 * 3600 * 1000LL) * 1000, true);
    return old;
  }

  // The sign-out's own order: the "data" profile goes when there is one, then the token.
  void signOut() {
    if (profiles::getProfile(global_->config.profiles, "data")) controller_->deleteProfile("data");
    panel_.clearSavedToken();
  }

  // After a run outlived by its account: no "data" profile, none current, no file.
  void expectNoSubscriptionLeft() {
    EXPECT_TRUE(global_->config.profiles.empty());
    EXPECT_EQ(global_->config.currentProfileId, std::nullopt);
    const common::PathResult file = paths_.getProfilePath("data");
    ASSERT_TRUE(file.has_value());
    // The deletion removes the file on a worker.
    EXPECT_TRUE(core::testing::waitUntil([&] { return !QFile::exists(QString::fromStdString(*file)); }, 15s))
        << "the signed-out account's nodes stay on disk";
  }

  // Posts `body` to the fake panel's control path `path`.
  void control(const QString& path, const nlohmann::json& body = nlohmann::json::object()) {
    http::HttpRequest r;
    r.method = "POST";
    r.url = fakePanel().url(path);
    r.body = QByteArray::fromStdString(body.dump());
    r.headers = {{"Content-Type", "application/json"}};
    QFuture<http::HttpResult> sent = download_.send(r);
    ASSERT_TRUE(core::testing::waitUntil([&] { return sent.isFinished(); }, 15s));
    ASSERT_TRUE(sent.result().has_value());
  }
  // The next subscription record the fake sends waits for `control("/_release")`.
  void holdNextRecord() {
    control("/_script",
            {{"path", "/api/v1/user/getSubscribe"},
             {"held", true},
             {"times", 1},
             {"body",
              {{"data",
                {{"expired_at", 1893456000},
                 {"plan", {{"id", 1}, {"name", "基础套餐"}}},
                 {"subscribe_url", fakePanel().url("/sub/tok-7f3a").toString().toStdString()}}}}}});
  }
  // How many replies the fake holds now.
  int heldReplies() {
    QFuture<http::HttpResult> got = download_.get(fakePanel().url("/_held"));
    if (!core::testing::waitUntil([&] { return got.isFinished(); }, 15s) || !got.result()) return -1;
    return nlohmann::json::parse(got.result()->body.toStdString()).value("held", -1);
  }

  common::TestApplication qt_;
  QTemporaryDir home_;
  common::Preferences preferences_;
  common::AppPath paths_;
  common::QtScheduler scheduler_;
  std::shared_ptr<common::MemorySecretStore> secrets_ = std::make_shared<common::MemorySecretStore>();
  NodeEngine engine_;
  std::unique_ptr<state::GlobalState> global_;
  std::unique_ptr<providers::AppProviders> providers_;
  std::unique_ptr<controller::AppController> controller_;
  api::PanelClient panel_;
  http::HttpClient download_{http::BaseOptions{}};
  std::unique_ptr<profiles::ProfileFiles> files_;
  int validations_ = 0;
  int downloads_ = 0;
  std::optional<common::Completer<bool>> downloadGate_;  // when set, downloads wait for it
};

TEST_F(HomeSetupImportTest, SignedInTheSubscriptionBecomesTheCurrentDataProfileAndItsNodesAreTested) {
  core::testing::LogCapture logs;
  ASSERT_TRUE(signIn());

  auto c = check();
  bool ended = false, tested = false;
  QObject::connect(c.get(), &home::SubscriptionCheck::checkEnded, [&] { ended = true; });
  QObject::connect(c.get(), &home::SubscriptionCheck::delayTestEnded, [&] { tested = true; });
  c->check();
  ASSERT_TRUE(core::testing::waitUntil([&] { return ended; }, 15s));
  EXPECT_TRUE(c->statusValid()) << c->statusMessage().toStdString();
  EXPECT_TRUE(logs.hasAny("开始加载订阅配置"));
  EXPECT_TRUE(logs.hasAny("订阅配置加载成功"));

  // The "data" profile under the panel's own host, daily, current, its file on disk.
  ASSERT_EQ(global_->config.profiles.size(), 1u);
  const models::Profile& p = global_->config.profiles.front();
  EXPECT_EQ(p.id, "data");
  EXPECT_EQ(p.url, fakePanel().url("/sub/tok-7f3a").toString().toStdString());
  EXPECT_EQ(p.autoUpdateDuration, std::chrono::seconds(86400));
  EXPECT_EQ(global_->config.currentProfileId, std::optional<std::string>("data"));
  const common::PathResult file = paths_.getProfilePath("data");
  ASSERT_TRUE(file.has_value());
  QFile yaml(QString::fromStdString(*file));
  ASSERT_TRUE(yaml.open(QIODevice::ReadOnly));
  EXPECT_TRUE(yaml.readAll().contains("local-b"));
  EXPECT_GE(engine_.setups, 1);
  EXPECT_FALSE(providers_->app.groups.value().empty());
  ASSERT_TRUE(providers::subscribeInfoProvider().value().has_value());

  // One delay test per distinct node, not before the pause.
  EXPECT_TRUE(engine_.delays.empty());
  ASSERT_TRUE(core::testing::waitUntil([&] { return tested; }, 15s));
  std::map<std::string, int> asked;
  for (const auto& [name, url] : engine_.delays) {
    ++asked[name];
    EXPECT_EQ(url, "http://127.0.0.1:9/t");
  }
  EXPECT_EQ(asked.count("local-a"), 1u);
  EXPECT_EQ(asked.count("local-b"), 1u);
  for (const auto& [name, n] : asked) EXPECT_EQ(n, 1) << name;
}

// A sign-out while the subscription is downloading, for a new profile or for
// a day-old one: the download, when it lands, leaves neither a "data" profile
// nor its file for the next sign-in.
TEST_F(HomeSetupImportTest, ADownloadThatLandsAfterTheSignOutLeavesNoProfileBehind) {
  core::testing::LogCapture logs;
  for (const bool dayOld : {false, true}) {
    SCOPED_TRACE(dayOld ? "day-old profile" : "new profile");
    ASSERT_TRUE(signIn());
    if (dayOld) controller_->addProfile(dayOldSubscription());
    downloads_ = 0;
    downloadGate_.emplace();
    auto c = check();
    bool ended = false;
    QObject::connect(c.get(), &home::SubscriptionCheck::checkEnded, [&] { ended = true; });
    c->check();
    ASSERT_TRUE(core::testing::waitUntil([&] { return downloads_ > 0; }, 15s));
    signOut();
    downloadGate_->complete(true);
    ASSERT_TRUE(core::testing::waitUntil([&] { return ended; }, 15s));
    EXPECT_FALSE(logs.hasAny("订阅配置加载成功"));
    EXPECT_FALSE(logs.hasAny("更新订阅配置失败"));
    expectNoSubscriptionLeft();
  }
  EXPECT_TRUE(logs.hasAny("开始加载订阅配置"));
  EXPECT_TRUE(logs.hasAny("更新订阅配置"));
}

// The sign-out comes while the stored new profile is being set up. The check
// then ends without claiming the import and tests no node of the account that
// went; the renewal reports nothing.
TEST_F(HomeSetupImportTest, ASignOutDuringTheReapplyOfTheImportEndsItWithoutAWord) {
  for (const bool renew : {false, true}) {
    SCOPED_TRACE(renew ? "renewal" : "check");
    core::testing::LogCapture logs;
    ASSERT_TRUE(signIn());
    engine_.setups = 0;
    engine_.setupGate.emplace();
    const Run run = start(renew);
    ASSERT_TRUE(core::testing::waitUntil([&] { return engine_.setups > 0; }, 15s));
    ASSERT_NE(profiles::getProfile(global_->config.profiles, "data"), nullptr) << "the set-up is the stored profile's";
    signOut();
    engine_.setupGate->complete(true);
    ASSERT_TRUE(settle(run));
    if (renew) {
      EXPECT_EQ(run.renewal->result(), std::nullopt)
          << "reported to the next account: " << (*run.renewal->result()).text;
    } else {
      EXPECT_TRUE(logs.hasAny("开始加载订阅配置"));
    }
    for (const char* text : {"订阅配置加载成功", "订阅配置加载失败", "自动测试节点延迟", "没有可用的节点组"})
      EXPECT_FALSE(logs.hasAny(text)) << text;
    EXPECT_TRUE(engine_.delays.empty());
    expectNoSubscriptionLeft();
    engine_.setupGate.reset();
  }
}

// The node sheet's renewal outlived by its account: the sign-out, or the next
// account's sign-in, comes while the panel's record or the profile's download
// is still out. When it lands nothing is stored or made current, whether the
// renewal imports the profile or updates it.
TEST_F(HomeSetupImportTest, ARenewalThatLandsAfterItsAccountWentStoresNothing) {
  enum class Held { record, download };
  struct Case {
    const char* name;
    Held held;
    bool present;  // a "data" profile to update
    bool another;  // another account signed in after the sign-out
  } cases[] = {
      {"record out, import, signed out", Held::record, false, false},
      {"record out, update, signed out", Held::record, true, false},
      {"download out, import, signed out", Held::download, false, false},
      {"download out, update, signed out", Held::download, true, false},
      {"download out, import, another account", Held::download, false, true},
      {"record out, update, another account", Held::record, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(signIn());
    if (c.present) controller_->addProfile(dayOldSubscription());
    downloads_ = 0;
    if (c.held == Held::record) {
      holdNextRecord();
    } else {
      downloadGate_.emplace();
    }
    const Run run = start(true);
    if (c.held == Held::record) {
      ASSERT_TRUE(core::testing::waitUntil([&] { return heldReplies() > 0; }, 15s));
    } else {
      ASSERT_TRUE(core::testing::waitUntil([&] { return downloads_ > 0; }, 15s));
    }
    signOut();
    if (c.another) panel_.saveToken("tok-other");
    if (c.held == Held::record) {
      control("/_release");
    } else {
      downloadGate_->complete(true);
    }
    ASSERT_TRUE(settle(run));
    EXPECT_EQ(run.renewal->result(), std::nullopt) << "reported to the next account: " << (*run.renewal->result()).text;
    expectNoSubscriptionLeft();
    downloadGate_.reset();
    panel_.clearSavedToken();
  }
}

// The sign-out deletes the "data" profile before it clears the token; an
// update's download can land in between. It does not bring the profile back.
TEST_F(HomeSetupImportTest, AnUpdateLandingBetweenTheSignOutsDeletionAndItsTokenClearStoresNothing) {
  for (const bool renew : {false, true}) {
    SCOPED_TRACE(renew ? "renewal" : "check");
    core::testing::LogCapture logs;
    ASSERT_TRUE(signIn());
    controller_->addProfile(dayOldSubscription());
    downloads_ = 0;
    downloadGate_.emplace();
    const Run run = start(renew);
    ASSERT_TRUE(core::testing::waitUntil([&] { return downloads_ > 0; }, 15s));
    controller_->deleteProfile("data");
    const int setups = engine_.setups;
    downloadGate_->complete(true);
    ASSERT_TRUE(settle(run));
    panel_.clearSavedToken();
    expectNoSubscriptionLeft();
    EXPECT_EQ(engine_.setups, setups) << "the signed-out account's profile was applied";
    EXPECT_FALSE(logs.hasAny("自动测试节点延迟"));
    downloadGate_.reset();
  }
}

// Signed in at start, the check can run before the engine has its home, which
// would refuse the downloaded profile: the import waits for the engine.
TEST_F(HomeSetupImportTest, TheImportWaitsUntilTheEngineIsInitialised) {
  providers_->app.init.setValue(false);
  ASSERT_TRUE(signIn());
  auto c = check();
  bool ended = false;
  QObject::connect(c.get(), &home::SubscriptionCheck::checkEnded, [&] { ended = true; });
  c->check();
  // The subscription record arrives; the profile is neither validated nor applied yet.
  ASSERT_TRUE(core::testing::waitUntil([&] { return providers::subscribeInfoProvider().value().has_value(); }, 15s));
  EXPECT_FALSE(core::testing::waitUntil([&] { return ended || validations_ > 0; }, 1s));
  EXPECT_EQ(engine_.setups, 0);

  providers_->app.init.setValue(true);
  ASSERT_TRUE(core::testing::waitUntil([&] { return ended; }, 15s));
  EXPECT_TRUE(c->statusValid()) << c->statusMessage().toStdString();
  EXPECT_EQ(validations_, 1);
  EXPECT_GE(engine_.setups, 1);
  EXPECT_EQ(global_->config.currentProfileId, std::optional<std::string>("data"));
}

// An engine that never comes up does not hold the check for good.
TEST(AfterEngineInitTest, ReadyAtOnceWhenInitialisedElseOnInitOrAfterTheLimit) {
  common::TestApplication qt;
  QTemporaryDir home;
  common::ManualScheduler clock;
  common::Preferences preferences(std::make_shared<common::MemoryPreferenceStore>());
  common::AppPath paths(common::AppDirs{home.path().toStdString(), home.path().toStdString(), home.path().toStdString()});
  NodeEngine engine;
  state::Services s;
  s.scheduler = &clock;
  s.preferences = &preferences;
  s.paths = &paths;
  s.core = &engine;
  state::GlobalState global(std::move(s));
  global.appState = models::AppState::initial(models::Brightness::light, 14);
  providers::AppProviders providers(global);
  QObject context;

  providers.app.init.setValue(true);
  EXPECT_TRUE(afterEngineInit(providers, &context).isFinished());

  providers.app.init.setValue(false);
  QFuture<void> onInit = afterEngineInit(providers, &context, 60s);
  QFuture<void> onLimit = afterEngineInit(providers, &context, 200ms);
  EXPECT_FALSE(onInit.isFinished());
  ASSERT_TRUE(core::testing::waitUntil([&] { return onLimit.isFinished(); }, 10s));
  EXPECT_FALSE(onInit.isFinished());
  providers.app.init.setValue(true);
  EXPECT_TRUE(core::testing::waitUntil([&] { return onInit.isFinished(); }, 5s));
}

// The node sheet's renew button: signed out it reports the panel's error;
// signed in it imports the "data" profile as "Subscription", then updates it.
TEST_F(HomeSetupImportTest, RenewImportsThenUpdatesTheSubscriptionProfile) {
  auto renew = [this] {
    auto line = renewal();
    EXPECT_TRUE(core::testing::waitUntil([&] { return line.isFinished(); }, 15s));
    return line.result().value_or(proxies::MessageData{});
  };
  EXPECT_EQ(renew().text.rfind("获取订阅信息失败: ", 0), 0u);
  EXPECT_TRUE(global_->config.profiles.empty());

  ASSERT_TRUE(signIn());
  EXPECT_EQ(renew().text, "Node subscription updated successfully");
  ASSERT_EQ(global_->config.profiles.size(), 1u);
  EXPECT_EQ(global_->config.profiles.front().id, "data");
  EXPECT_EQ(global_->config.profiles.front().label, std::optional<std::string>("Subscription"));
  EXPECT_EQ(global_->config.profiles.front().url, fakePanel().url("/sub/tok-7f3a").toString().toStdString());
  EXPECT_EQ(global_->config.currentProfileId, std::optional<std::string>("data"));
  const int setups = engine_.setups;
  EXPECT_GE(setups, 1);

  EXPECT_EQ(renew().text, "Node subscription updated successfully");
  EXPECT_EQ(global_->config.profiles.size(), 1u);
  EXPECT_GT(engine_.setups, setups);  // applied again after the download
}

TEST_F(HomeSetupImportTest, WithoutATokenNothingIsFetchedAndTheUserIsAskedToSignIn) {
  auto c = check();
  bool ended = false;
  QObject::connect(c.get(), &home::SubscriptionCheck::checkEnded, [&] { ended = true; });
  c->check();
  ASSERT_TRUE(core::testing::waitUntil([&] { return ended; }, 5s));
  EXPECT_FALSE(c->statusValid());
  EXPECT_EQ(c->statusMessage(), "请先登录");
  EXPECT_TRUE(global_->config.profiles.empty());
  EXPECT_TRUE(engine_.delays.empty());
}

TEST(SystemProgramsTest, AbsolutePathsFromTheEnvironmentReplaceTheSystemOnes) {
  const proxy::SystemPrograms system;
  const proxy::DnsPrograms dns;
  struct Case {
    const char* networksetup;
    const char* route;
    std::string wantProxyNetworksetup, wantDnsNetworksetup, wantRoute;
  } cases[] = {
      {nullptr, nullptr, system.networksetup, dns.networksetup, dns.route},
      {"/opt/rec/networksetup", "/opt/rec/route", "/opt/rec/networksetup", "/opt/rec/networksetup", "/opt/rec/route"},
      {"rec/networksetup", "", system.networksetup, dns.networksetup, dns.route},  // relative or empty: ignored
  };
  for (const Case& c : cases) {
    for (const auto& [name, value] : {std::pair{"QUARN_NETWORKSETUP", c.networksetup}, {"QUARN_ROUTE", c.route}}) {
      if (value) {
        qputenv(name, value);
      } else {
        qunsetenv(name);
      }
    }
    EXPECT_EQ(systemPrograms().networksetup, c.wantProxyNetworksetup);
    EXPECT_EQ(dnsPrograms().networksetup, c.wantDnsNetworksetup);
    EXPECT_EQ(dnsPrograms().route, c.wantRoute);
  }
  qunsetenv("QUARN_NETWORKSETUP");
  qunsetenv("QUARN_ROUTE");
}

}  // namespace
}  // namespace app
