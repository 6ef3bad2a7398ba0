#include "app/home/subscription_check.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "app/common/future.h"
#include "app/common/test_application.h"

namespace app::home {
namespace {

constexpr std::int64_t kHour = 3600LL * 1000 * 1000;
constexpr std::int64_t kNow = 1'800'000'000LL * 1000 * 1000;
const std::string kSubscribeUrl = "https://old.example.test/api/v1/client/subscribe?token=s3cr3tT0ken";
const std::string kMoved = "http://127.0.0.1:9000/api/v1/client/subscribe?token=s3cr3tT0ken";

QFuture<void> ok() { return QtFuture::makeReadyFuture(); }
QFuture<void> failure(const std::string& text) {
  return QtFuture::makeExceptionalFuture(std::make_exception_ptr(std::runtime_error(text)));
}

// The app as the check sees it, recording every call.
struct FakeApp {
  std::optional<std::string> token = "tok-A";  // the sign-in token; none when signed out
  models::SubscribeInfo info;
  std::optional<std::string> fetchError;
  std::optional<std::string> createError;
  std::optional<std::string> applyError;
  std::vector<models::Profile> profiles;
  std::vector<std::string> calls;
  std::vector<std::string> logs;
  std::vector<std::string> notices;
  std::vector<std::string> tested;
  std::optional<std::string> testUrl;
  int fetches = 0;
  bool holdFetches = false;  // each fetch waits in `pending` until the test answers it
  std::vector<common::Completer<models::SubscribeInfo>> pending;
  bool holdDownloads = false;  // each download waits in `downloads` until the test answers it
  std::vector<common::Completer<profiles::FetchedProfile>> downloads;
  bool holdStores = false;  // each new profile's store (its re-apply) waits in `stores`
  std::vector<common::Completer<bool>> stores;

  FakeApp() {
    info.plan.id = 1;
    info.subscribeUrl = kSubscribeUrl;
  }
  SubscriptionCheckHost host() {
    SubscriptionCheckHost h;
    h.token = [this] { return token; };
    h.fetchSubscribeInfo = [this] {
      ++fetches;
      if (holdFetches) return pending.emplace_back().future();
      if (fetchError)
        return QtFuture::makeExceptionalFuture<models::SubscribeInfo>(
            std::make_exception_ptr(std::runtime_error(*fetchError)));
      return QtFuture::makeReadyFuture(info);
    };
    h.storeSubscribeInfo = [](const models::SubscribeInfo&) { return true; };
    h.profiles = [this] { return profiles; };
    h.panelHost = [] { return std::optional<std::string>("http://127.0.0.1:9000"); };
    h.nowMicros = [] { return kNow; };
    h.applyProfile = [this] {
      calls.push_back("apply");
      return applyError ? failure(*applyError) : ok();
    };
    h.deleteProfile = [this](const std::string& id) {
      calls.push_back("delete " + id);
      std::erase_if(profiles, [&id](const models::Profile& p) { return p.id == id; });
      return ok();
    };
    h.downloadProfile = [this](const models::Profile& p) {
      calls.push_back("download " + p.id + " " + p.url);
      if (holdDownloads) return downloads.emplace_back().future();
      if (createError)
        return QtFuture::makeExceptionalFuture<profiles::FetchedProfile>(
            std::make_exception_ptr(std::runtime_error(*createError)));
      return QtFuture::makeReadyFuture(profiles::FetchedProfile{p, "proxies: []"});
    };
    h.storeProfile = [this](const profiles::FetchedProfile& f) {
      calls.push_back("store " + f.profile.id + " " + f.profile.url);
      profiles.push_back(f.profile);
      return holdStores ? stores.emplace_back().future().then([](bool) {}) : ok();
    };
    h.setProfileAndAutoApply = [this](const models::Profile& p) { calls.push_back("move " + p.url); return ok(); };
    // As the app's: only over a profile still stored.
    h.storeUpdatedProfile = [this](const profiles::FetchedProfile& f) {
      calls.push_back("update " + f.profile.url);
      const auto stored = std::ranges::find(profiles, f.profile.id, &models::Profile::id);
      if (stored == profiles.end())
        return QtFuture::makeExceptionalFuture(std::make_exception_ptr(StoreDropped("deleted meanwhile")));
      *stored = f.profile;
      return ok();
    };
    h.currentGroups = [] {
      models::Group a, b;
      a.name = "auto";
      a.all = {{"hk", "Shadowsocks", {}}, {"jp", "Shadowsocks", {}}};
      b.name = "select";
      b.all = {{"jp", "Shadowsocks", {}}, {"us", "Shadowsocks", {}}};
      b.testUrl = "http://127.0.0.1:1/generate_204";
      return std::vector<models::Group>{a, b};
    };
    h.delayTest = [this](const std::vector<std::string>& names, const std::optional<std::string>& url) {
      tested = names;
      testUrl = url;
      return ok();
    };
    h.log = [this](const std::string& line) { logs.push_back(line); };
    h.notify = [this](const std::string& text) { notices.push_back(text); };
    return h;
  }
  std::string allLogs() const {
    std::string s;
    for (const auto& l : logs) s += l + "\n";
    return s;
  }
};

// Runs the loop until `done` holds, for at most `msecs`.
template <class F>
bool runUntil(F done, int msecs = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < msecs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

struct CheckRun {
  explicit CheckRun(FakeApp& app) : check(app.host()) {
    QObject::connect(&check, &SubscriptionCheck::checkEnded, [this] { ++ended; });
    QObject::connect(&check, &SubscriptionCheck::delayTestEnded, [this] { ++tested; });
  }
  bool go() {
    check.check();
    return runUntil([this] { return ended > 0; });
  }
  SubscriptionCheck check;
  int ended = 0;
  int tested = 0;
};

models::Profile data(std::string url, std::optional<std::int64_t> updated) {
  models::Profile p;
  p.id = "data";
  p.url = std::move(url);
  if (updated) p.lastUpdateDate = common::DateTime(*updated, true);
  return p;
}

class SubscriptionCheckTest : public ::testing::Test {
  common::TestApplication app_;
};

TEST_F(SubscriptionCheckTest, NotSignedInSendsNothing) {
  FakeApp app;
  app.token.reset();
  CheckRun run(app);
  EXPECT_EQ(run.check.status(), SubscriptionStatus{});
  run.check.check();
  EXPECT_EQ(run.check.status(), SubscriptionStatus::signInFirst());
  EXPECT_FALSE(run.check.loading());
  EXPECT_EQ(app.fetches, 0);
}

TEST_F(SubscriptionCheckTest, FirstImportThenDelayTestOfDistinctNodesAfterAPause) {
  FakeApp app;
  CheckRun run(app);
  QElapsedTimer t;
  t.start();
  std::vector<bool> overlay;
  QObject::connect(&run.check, &SubscriptionCheck::loadingChanged, [&] { overlay.push_back(run.check.loading()); });
  run.check.check();
  ASSERT_TRUE(runUntil([&] { return run.ended > 0; }));
  EXPECT_EQ(overlay, (std::vector<bool>{true, false}));
  EXPECT_EQ(run.check.status(), SubscriptionStatus::valid());
  EXPECT_EQ(app.calls, (std::vector<std::string>{"download data " + kMoved, "store data " + kMoved}));
  ASSERT_GE(app.logs.size(), 2u);
  EXPECT_EQ(app.logs[0], "开始加载订阅配置");
  EXPECT_EQ(app.logs[1], "订阅配置加载成功");
  EXPECT_TRUE(app.tested.empty());
  ASSERT_TRUE(runUntil([&] { return run.tested > 0; }));
  EXPECT_GE(t.elapsed(), 450);
  EXPECT_EQ(app.tested, (std::vector<std::string>{"hk", "jp", "us"}));
  EXPECT_EQ(app.testUrl, "http://127.0.0.1:1/generate_204");
  EXPECT_NE(app.allLogs().find("准备测试 3 个唯一节点的延迟"), std::string::npos);

  run.check.check();  // once per frame
  QCoreApplication::processEvents();
  EXPECT_EQ(app.fetches, 1);
  run.check.recheck();  // after a payment
  EXPECT_TRUE(runUntil([&] { return run.ended > 1; }));
  EXPECT_EQ(app.fetches, 2);
}

// One check serves every frame. The page replaced at a sign-out goes once its
// exit is over, which can be after the next sign-in's page is up: the earlier
// frame's tear-down and its late reply leave the frame up alone, which imports.
TEST_F(SubscriptionCheckTest, AnEarlierFramesLateReplyAndTearDownLeaveTheNextFrameAlone) {
  FakeApp app;
  app.holdFetches = true;
  CheckRun run(app);
  const int first = run.check.mount();
  const int second = run.check.mount();
  ASSERT_EQ(app.pending.size(), 2u);
  EXPECT_NE(first, second);
  run.check.tearDown(first);
  app.pending[0].complete(app.info);
  ASSERT_TRUE(runUntil([&] { return run.ended > 0; }));
  EXPECT_TRUE(app.calls.empty()) << "the earlier frame's check went on";
  EXPECT_TRUE(run.check.loading()) << "the earlier frame's check ended the overlay of the frame up";

  app.pending[1].complete(app.info);
  ASSERT_TRUE(runUntil([&] { return run.ended > 1; }));
  EXPECT_EQ(app.calls, (std::vector<std::string>{"download data " + kMoved, "store data " + kMoved}));
  EXPECT_FALSE(run.check.loading());
  EXPECT_EQ(run.check.status(), SubscriptionStatus::valid());
  EXPECT_TRUE(runUntil([&] { return run.tested > 0; }));

  run.check.tearDown(second);
  run.check.paymentSucceeded();
  EXPECT_EQ(app.fetches, 2) << "a payment after the last frame went checked again";
}

// The sign-out deletes the "data" profile; a download still under way then,
// of a new profile or of a day-old one, must not store it, or the next
// sign-in, whoever it is, would find a fresh "data" profile and run on this
// account's subscription for a day.
TEST_F(SubscriptionCheckTest, ADownloadThatLandsAfterItsFrameOrAccountWentStoresNothing) {
  struct Case {
    const char* name;
    std::function<void(FakeApp&, SubscriptionCheck&, int frame)> meanwhile;
  };
  const std::vector<Case> cases = {
      // The sign-out clears the token at once; its page goes after its exit.
      {"signed out, page still leaving", [](FakeApp& app, SubscriptionCheck&, int) { app.token.reset(); }},
      {"signed out, page gone",
       [](FakeApp& app, SubscriptionCheck& check, int frame) {
         app.token.reset();
         check.tearDown(frame);
       }},
      {"another account signed in, its frame not up yet",
       [](FakeApp& app, SubscriptionCheck&, int) { app.token = "tok-B"; }},
      {"another account's frame up",
       [](FakeApp& app, SubscriptionCheck& check, int frame) {
         app.token = "tok-B";
         check.tearDown(frame);
         check.mount();
       }},
  };
  // A new profile's download, and a day-old profile's new download.
  for (const bool dayOld : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dayOld ? ", day-old profile" : ", new profile"));
      FakeApp app;
      if (dayOld) app.profiles = {data(kMoved, kNow - 25 * kHour)};
      const std::vector<models::Profile> before = app.profiles;
      app.holdDownloads = true;
      CheckRun run(app);
      run.check.setDelayTestPause(0);
      const int frame = run.check.mount();
      ASSERT_TRUE(runUntil([&] { return !app.downloads.empty(); }));
      c.meanwhile(app, run.check, frame);
      app.downloads[0].complete(profiles::FetchedProfile{data(kMoved, std::nullopt), "proxies: []"});
      ASSERT_TRUE(runUntil([&] { return run.ended > 0; }));
      for (const std::string& call : app.calls) {
        EXPECT_EQ(call.rfind("store", 0), std::string::npos) << call;
        EXPECT_EQ(call.rfind("update", 0), std::string::npos) << call;
      }
      EXPECT_EQ(app.profiles, before);
      const std::string logs = app.allLogs();
      for (const char* line : {"订阅配置加载成功", "订阅配置加载失败", "更新订阅配置失败"})
        EXPECT_EQ(logs.find(line), std::string::npos) << logs;
      EXPECT_TRUE(app.notices.empty());
      runUntil([] { return false; }, 50);
      EXPECT_EQ(run.tested, 0) << "a delay test for a dropped profile";
    }
  }

  // The next account's own download, in its own frame, is stored.
  FakeApp app;
  app.holdDownloads = true;
  CheckRun run(app);
  const int first = run.check.mount();
  ASSERT_TRUE(runUntil([&] { return app.downloads.size() == 1; }));
  app.token = "tok-B";
  run.check.tearDown(first);
  run.check.mount();
  ASSERT_TRUE(runUntil([&] { return app.downloads.size() == 2; }));
  app.downloads[1].complete(profiles::FetchedProfile{data(kMoved + "B", std::nullopt), "proxies: []"});
  ASSERT_TRUE(runUntil([&] { return run.ended > 0; }));
  app.downloads[0].complete(profiles::FetchedProfile{data(kMoved, std::nullopt), "proxies: []"});
  ASSERT_TRUE(runUntil([&] { return run.ended > 1; }));
  EXPECT_EQ(app.calls, (std::vector<std::string>{"download data " + kMoved, "download data " + kMoved,
                                                 "store data " + kMoved + "B"}));
  EXPECT_FALSE(run.check.loading());
  EXPECT_TRUE(runUntil([&] { return run.tested > 0; }));
}

// The sign-out can come while a stored new profile is being applied; or, as it
// deletes the profile before it clears the token, an update's download can
// land in between. Either way the check claims nothing, tells nobody, tests
// no node, and leaves no "data" profile.
TEST_F(SubscriptionCheckTest, AStoreWhoseAccountWentBeforeItSettledEndsWithoutAWord) {
  struct Case {
    const char* name;
    bool update;      // a day-old profile's update, else a new profile's import
    bool applyFails;  // the import's re-apply fails on the profile the sign-out removed
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"import, signed out during its re-apply", false, false, {"download data " + kMoved, "store data " + kMoved}},
      {"import, its re-apply failing after the sign-out", false, true,
       {"download data " + kMoved, "store data " + kMoved}},
      {"update landing between the deletion and the token clear", true, false,
       {"apply", "download data " + kMoved, "update " + kMoved}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    if (c.update) app.profiles = {data(kMoved, kNow - 25 * kHour)};
    app.holdDownloads = c.update;
    app.holdStores = !c.update;
    CheckRun run(app);
    run.check.setDelayTestPause(0);
    run.check.check();
    if (c.update) {
      ASSERT_TRUE(runUntil([&] { return !app.downloads.empty(); }));
      app.profiles.clear();  // the sign-out's deletion; its token clear is still to come
      app.downloads[0].complete(profiles::FetchedProfile{data(kMoved, kNow), "proxies: []"});
    } else {
      ASSERT_TRUE(runUntil([&] { return !app.stores.empty(); }));
      app.profiles.clear();
      app.token.reset();
      if (c.applyFails) {
        app.stores[0].completeError(std::make_exception_ptr(std::runtime_error("no such profile file")));
      } else {
        app.stores[0].complete(true);
      }
    }
    ASSERT_TRUE(runUntil([&] { return run.ended > 0; }));
    bool settled = false;  // a delay test would have started on the loop by now
    QTimer::singleShot(0, [&] { settled = true; });
    ASSERT_TRUE(runUntil([&] { return settled; }));
    EXPECT_EQ(app.calls, c.calls);
    EXPECT_TRUE(app.profiles.empty());
    const std::string logs = app.allLogs();
    for (const char* line : {"订阅配置加载成功", "订阅配置加载失败", "更新订阅配置失败", "自动测试节点延迟"})
      EXPECT_EQ(logs.find(line), std::string::npos) << logs;
    EXPECT_TRUE(app.notices.empty());
    EXPECT_FALSE(run.check.loading());
  }
}

TEST_F(SubscriptionCheckTest, AgeOfTheDataProfileDecidesTheDownload) {
  struct Case {
    const char* name;
    models::Profile profile;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"23 h", data(kMoved, kNow - 23 * kHour), {"apply"}},
      {"25 h", data(kMoved, kNow - 25 * kHour), {"apply", "download data " + kMoved, "update " + kMoved}},
      {"moved host",
       data(kSubscribeUrl, kNow - 25 * kHour),
       {"apply", "move " + kMoved, "download data " + kMoved, "update " + kMoved}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    app.profiles = {c.profile};
    CheckRun run(app);
    ASSERT_TRUE(run.go());
    EXPECT_EQ(app.calls, c.calls);
    EXPECT_TRUE(runUntil([&] { return run.tested > 0; }));  // the delay test runs either way
  }
}

// A present subscription profile whose re-apply fails: an update failure,
// the status stays valid, no notice, and the delay test still runs, fresh or not.
TEST_F(SubscriptionCheckTest, AFailedReapplyOfThePresentProfileStillTests) {
  for (const std::int64_t age : {23 * kHour, 25 * kHour}) {
    SCOPED_TRACE(age / kHour);
    FakeApp app;
    app.profiles = {data(kMoved, kNow - age)};
    app.applyError = "engine refused";
    CheckRun run(app);
    ASSERT_TRUE(run.go());
    EXPECT_EQ(app.calls, std::vector<std::string>{"apply"});
    EXPECT_NE(app.allLogs().find("更新订阅配置失败: engine refused"), std::string::npos) << app.allLogs();
    EXPECT_EQ(app.allLogs().find("检查订阅状态失败"), std::string::npos) << app.allLogs();
    EXPECT_TRUE(run.check.statusValid());
    EXPECT_TRUE(app.notices.empty()) << "the profile in place, nothing to tell";
    EXPECT_TRUE(runUntil([&] { return run.tested > 0; })) << "the delay test";
  }
}

TEST_F(SubscriptionCheckTest, InvalidSubscriptionRemovesTheDataProfile) {
  FakeApp app;
  app.info.plan.id = 0;
  models::Profile own;
  own.id = "mine";
  own.url = "https://own.example.test/sub";
  app.profiles = {own, data(kMoved, kNow)};
  CheckRun run(app);
  ASSERT_TRUE(run.go());
  EXPECT_EQ(app.calls, (std::vector<std::string>{"delete data"}));
  EXPECT_FALSE(run.check.status().isValid);
  EXPECT_EQ(run.check.statusMessage().toStdString(),
            "You currently do not have a valid subscription package, please purchase after use");
}

// Neither the status nor the log carries the subscription token.
TEST_F(SubscriptionCheckTest, FailuresKeepTheTokenOut) {
  {
    FakeApp app;
    app.fetchError = "HttpException: connection refused";
    CheckRun run(app);
    ASSERT_TRUE(run.go());
    EXPECT_EQ(run.check.status(), SubscriptionStatus::checkFailed());
    EXPECT_EQ(app.logs, (std::vector<std::string>{"检查订阅状态失败: HttpException: connection refused"}));
  }
  {
    FakeApp app;
    app.createError = "download failed for " + kMoved + " (token s3cr3tT0ken)";
    CheckRun run(app);
    ASSERT_TRUE(run.go());
    EXPECT_EQ(run.check.status(), SubscriptionStatus::valid());
    const std::string logs = app.allLogs();
    EXPECT_NE(logs.find("订阅配置加载失败: download failed for *** (token ***)"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("s3cr3t"), std::string::npos);
    // The user is told why nothing was imported, without the token either.
    EXPECT_EQ(app.notices, (std::vector<std::string>{"导入配置失败: download failed for *** (token ***)"}));
    runUntil([] { return false; }, 700);
    EXPECT_EQ(run.tested, 0);  // no delay test after a failed import
  }
  EXPECT_EQ(withoutSubscriptionSecrets("bad https://h.test/sub/0123456789abcdef0123 x",
                                       "https://h.test/sub/0123456789abcdef0123"),
            "bad *** x");
  EXPECT_EQ(withoutSubscriptionSecrets("at /sub/0123456789abcdef0123", "https://h.test/sub/0123456789abcdef0123"),
            "at /sub/***");
}

}  // namespace
}  // namespace app::home
