#include "app/api/panel_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "app/common/base/secret_store.h"
#include "app/common/scheduler.h"
#include "app/common/test_application.h"
#include "app/http/proxy_routing.h"
#include "app/api/panel_test_util.h"
#include "app/testing/fake_panel.h"
#include "app/testing/http_server.h"

namespace app::api {
namespace {

using namespace std::chrono_literals;
using testing::FakePanel;

using testutil::await;

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::uninstallHttpOverrides();
    common::installSecretStore(store_);
    fakeControl_.reset();
    ASSERT_TRUE(panel_.setBaseUrl(fake_.apiBase()));
  }

  /// Makes the fake panel answer `path` with `status` and `body` (JSON or text).
  void script(const std::string& path, int status, const Json& body, int times = 0) {
    fakeControl_.script(path, status, body, times);
  }
  Json requests() { return fakeControl_.requests(); }
  void signIn() { ASSERT_TRUE(await(panel_.login("user@example.test", "secret1"))); }

  common::TestApplication qt_;
  common::ManualScheduler clock_;
  std::shared_ptr<common::MemorySecretStore> store_ = std::make_shared<common::MemorySecretStore>();
  FakePanel& fake_ = testutil::sharedFakePanel();
  PanelClient panel_{&clock_};
  http::HttpClient control_{http::BaseOptions{}, &clock_};
  testutil::PanelControl fakeControl_{fake_};
};

TEST_F(PanelTest, SignInStoresTheTokenAndEveryPanelRequestCarriesItRaw) {
  auto before = await(panel_.fetchUserInfo());
  EXPECT_EQ(before.error(), "获取用户信息失败: 未登录，无法获取用户信息");

  auto short5 = await(panel_.login("user@example.test", " abcde "));
  EXPECT_EQ(short5.error(), "密码长度不能少于6位");
  EXPECT_EQ(await(panel_.login(" ", "secret1")).error(), "请输入邮箱地址");
  EXPECT_TRUE(requests().empty()) << "a refused sign-in sends nothing";

  auto wrong = await(panel_.login("user@example.test", "secret2"));
  EXPECT_EQ(wrong.error(), "邮箱或密码错误");
  EXPECT_FALSE(panel_.token());

  signIn();
  EXPECT_EQ(panel_.token(), "tok-7f3a");
  EXPECT_EQ(store_->entries().at("auth_token"), "tok-7f3a");

  auto info = await(panel_.fetchUserInfo());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->email, "user@example.test");
  EXPECT_EQ(info->balance, 1250);
  auto sub = await(panel_.fetchSubscribeInfo());
  ASSERT_TRUE(sub) << sub.error();

  const Json log = requests();
  ASSERT_GE(log.size(), 4u);
  EXPECT_FALSE(log[0]["headers"].contains("authorization"));
  EXPECT_EQ(log[2]["headers"]["authorization"], "tok-7f3a") << "no scheme word in front";
  EXPECT_EQ(log[2]["headers"]["user-agent"], http::panelUserAgent());
  EXPECT_EQ(log[0]["body"], "email=user%40example.test&password=secret2");

  // A fresh client finds the stored token; clearing it forgets it everywhere.
  PanelClient again(&clock_);
  again.loadSavedToken();
  EXPECT_EQ(again.token(), "tok-7f3a");
  PanelClient::currencySymbol = "$";
  again.clearSavedToken();
  EXPECT_FALSE(again.token());
  EXPECT_EQ(PanelClient::currencySymbol, "¥");
  EXPECT_FALSE(store_->entries().contains("auth_token"));
}

TEST_F(PanelTest, PasswordIsSentAsTypedAndFormValuesAreEncoded) {
  script("/api/v1/passport/auth/login", 200, {{"data", {{"auth_data", "t"}}}});
  ASSERT_TRUE(await(panel_.login("a+b@example.test", " p&ss=+ word ")));
  EXPECT_EQ(requests()[0]["body"], "email=a%2Bb%40example.test&password=%20p%26ss%3D%2B%20word%20");
}

TEST_F(PanelTest, TheTokenGoesOnlyToThePanelOrigin) {
  signIn();
  FakePanel other{PYTHON3_PATH, FAKE_PANEL_PATH};
  auto update = await(panel_.checkAppUpdate(other.url("/update.json")));
  ASSERT_TRUE(update);
  auto r = await(control_.get(other.url("/_requests")));
  const Json log = Json::parse(r->body.toStdString());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0]["headers"].contains("authorization"));
  EXPECT_EQ(log[0]["headers"]["accept"], "application/json");
}

TEST_F(PanelTest, PanelBasesMustBeHttpsExceptOnLoopback) {
  EXPECT_FALSE(panel_.setBaseUrl(QUrl("http://panel.example.test/api/v1")));
  EXPECT_FALSE(panel_.setBaseUrl(QUrl("ftp://127.0.0.1/api/v1")));
  EXPECT_EQ(panel_.baseUrl(), fake_.url("/api/v1/")) << "a refused base leaves the old one";
  EXPECT_TRUE(isAllowedPanelBase(QUrl("https://panel.example.test/api/v1")));
  EXPECT_TRUE(isAllowedPanelBase(QUrl("http://[::1]:8080/api/v1")));
  EXPECT_TRUE(isAllowedPanelBase(QUrl("http://localhost/api/v1")));
}

TEST_F(PanelTest, NetworkFailuresAreResentAfterOneTwoAndThreeSeconds) {
  // A port nobody listens on: every send is refused at once.
  panel_.setBaseUrl(QUrl("http://127.0.0.1:1/api/v1"));
  auto f = panel_.login("user@example.test", "secret1");
  auto r = await(f, &clock_, 50ms);
  EXPECT_EQ(r.error(), "登录失败: 网络请求失败");
  EXPECT_GE(clock_.now(), 6s);
}

TEST_F(PanelTest, TimedOutReadsAreResentButAnOrderCancelIsNot) {
  signIn();
  for (const char* path : {"/api/v1/user/notice/fetch", "/api/v1/user/order/cancel"}) {
    fakeControl_.script(path, Json{{"hang", true}});
  }
  auto count = [&](const std::string& path) { return fakeControl_.count(path); };
  // Moves the virtual clock to the next timer, but a time-out only once the
  // fake panel holds the request it bounds: so each send surely went out.
  auto drive = [&]<class T>(QFuture<T> f, const std::string& path) {
    int seen = 0;
    QElapsedTimer t, idle;
    t.start();
    idle.start();
    while (!f.isFinished()) {
      if (t.elapsed() > 15000) throw std::runtime_error("operation did not finish");
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      auto due = clock_.nextDue();
      if (!due) continue;
      const auto wait = *due - clock_.now();
      const int n = count(path);
      // A request the fake never saw within 3 s is one the platform client
      // still holds back: let its time-out fire all the same.
      if (wait <= 3s || n > seen || idle.elapsed() > 3000) {
        seen = n;
        idle.restart();
        clock_.advance(wait);
      }
    }
    return f.result();
  };
  EXPECT_EQ(drive(panel_.fetchNotices(), "/api/v1/user/notice/fetch").error(), "获取公告信息失败: 网络请求失败");
  EXPECT_EQ(count("/api/v1/user/notice/fetch"), 4);
  EXPECT_GE(clock_.now(), 6s + 4 * 35s);

  auto cancel = drive(panel_.cancelOrder("2026121700001"), "/api/v1/user/order/cancel");
  EXPECT_EQ(cancel.error(), "取消订单失败: receive timed out (" + http::safeUrlText(fake_.url()) + ")");
  EXPECT_EQ(count("/api/v1/user/order/cancel"), 1) << "a cancel that may have reached the panel goes once";
}

TEST_F(PanelTest, ErrorTextsPerEndpoint) {
  signIn();
  script("/api/v1/user/order/fetch", 200, {{"data", nullptr}, {"message", "T"}});
  EXPECT_EQ(await(panel_.fetchOrders()).error(), "获取订单数据失败: T");
  script("/api/v1/user/info", 403, {{"message", "会话已过期"}});
  EXPECT_EQ(await(panel_.fetchUserInfo()).error(), "会话已过期");
  script("/api/v1/user/order/cancel", 403, {{"message", "会话已过期"}, {"data", nullptr}});
  EXPECT_EQ(await(panel_.cancelOrder("1")).error(), "取消订单失败: 会话已过期");
  script("/api/v1/user/order/cancel", 200, {{"data", nullptr}});
  EXPECT_EQ(await(panel_.cancelOrder("1")).error(), "取消订单失败: 取消订单失败，服务器返回异常数据");
  script("/api/v1/user/notice/fetch", 502, "<html>bad gateway</html>");
  EXPECT_EQ(await(panel_.fetchNotices()).error(), "获取公告信息失败: HTTP 502") << "a 5xx is not re-sent";
  script("/api/v1/passport/auth/login", 200, {{"data", {{"auth_data", ""}}}});
  EXPECT_EQ(await(panel_.login("user@example.test", "secret1")).error(), "登录失败，请重试");
  EXPECT_EQ(panel_.token(), "tok-7f3a") << "a failed sign-in keeps the token";
}

TEST_F(PanelTest, CancelOrderTruthTable) {
  signIn();
  const std::vector<std::pair<Json, bool>> cases = {
      {true, true}, {"TrUe", true}, {7, true}, {-1, true}, {false, false},
      {0, false},   {"yes", false}, {Json::object({{"a", 1}}), false}, {1.5, false}};
  for (const auto& [data, want] : cases) {
    script("/api/v1/user/order/cancel", 200, {{"data", data}});
    auto r = await(panel_.cancelOrder("2026121700001"));
    ASSERT_TRUE(r) << data.dump() << ": " << r.error();
    EXPECT_EQ(*r, want) << data.dump();
  }
}

TEST_F(PanelTest, PanelEndpointsAgainstTheCannedAccount) {
  auto wl = await(panel_.fetchEmailWhitelistConfig());
  ASSERT_TRUE(wl) << wl.error();
  EXPECT_EQ((*wl)["email_whitelist_suffix"], Json::array({"@example.test", "@mail.example.test"}));

  EXPECT_EQ(await(panel_.registerAccount("user@example.test", std::nullopt, "", "secret1")).error(), "注册失败: 邮箱已被注册");
  EXPECT_EQ(await(panel_.registerAccount("new@verify.test", "000000", "", "secret1")).error(), "注册失败: 邮箱验证码有误");
  EXPECT_TRUE(await(panel_.registerAccount("new@verify.test", "123456", "", "secret1")));
  EXPECT_TRUE(await(panel_.registerAccount("plain@example.test", std::nullopt, "", "secret1")));
  EXPECT_TRUE(await(panel_.sendEmailVerify("new@verify.test")));
  EXPECT_EQ(await(panel_.resetPassword("user@example.test", "1", "secret9")).error(), "重置密码失败: 邮箱验证码有误");
  EXPECT_TRUE(await(panel_.resetPassword("user@example.test", "123456", "secret9")));

  signIn();
  auto plans = await(panel_.fetchPlans());
  ASSERT_TRUE(plans) << plans.error();
  EXPECT_EQ((*plans)[0]["name"], "基础套餐");
  auto tickets = await(panel_.fetchTickets());
  ASSERT_TRUE(tickets) << tickets.error();
  EXPECT_EQ(tickets->size(), 1u);
  auto orders = await(panel_.fetchOrders());
  ASSERT_TRUE(orders) << orders.error();
  EXPECT_EQ((*orders)[0]["status"], 0);
  EXPECT_EQ(await(panel_.cancelOrder("2026121700001")), true);
  EXPECT_EQ((*await(panel_.fetchOrders()))[0]["status"], 2);
  auto sub = await(panel_.fetchSubscribeInfo());
  ASSERT_TRUE(sub);
  // The subscription names the fake panel's own profile of local nodes.
  auto profile = await(control_.get(QUrl(QString::fromStdString(sub->subscribeUrl.value_or("")))));
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->body.contains("server: 127.0.0.1"));
}

TEST_F(PanelTest, DisposeClosesTheClientOnce) {
  signIn();
  panel_.dispose();
  panel_.dispose();
  EXPECT_TRUE(panel_.isDisposed());
  EXPECT_FALSE(panel_.token());
  EXPECT_EQ(store_->entries().at("auth_token"), "tok-7f3a") << "the stored entry stays";
  EXPECT_EQ(await(panel_.fetchEmailWhitelistConfig()).error(), "ApiService 已被释放，无法继续使用");
}

TEST(UpdateManifest, ChoosesThisMacsDownload) {
  const Json m = {{"version", 9},
                  {"download_url", "https://files.example.test/top.dmg"},
                  {"download_url_amd", "https://files.example.test/top-amd.dmg"},
                  {"platforms",
                   {{"macos",
                     {{"download_url", "https://files.example.test/arm.dmg"},
                      {"download_url_amd", "https://files.example.test/amd.dmg"},
                      {"body", "mac notes"}}}}}};
  EXPECT_EQ(extractPlatformUpdateInfo(m, "amd"),
            (UpdateInfo{"9", "mac notes", "https://files.example.test/amd.dmg"}));
  EXPECT_EQ(extractPlatformUpdateInfo(m, "arm").downloadUrl, "https://files.example.test/arm.dmg");
  Json noAmd = m;
  noAmd["platforms"]["macos"].erase("download_url_amd");
  EXPECT_EQ(extractPlatformUpdateInfo(noAmd, "amd").downloadUrl, "https://files.example.test/top.dmg")
      << "the top-level amd link is not read";
  Json flat = m;
  flat["platforms"] = "macos";
  EXPECT_EQ(extractPlatformUpdateInfo(flat, "arm"), (UpdateInfo{"9", "新版本发布", "https://files.example.test/top.dmg"}));
  EXPECT_EQ(extractPlatformUpdateInfo(Json::object(), "amd"), (UpdateInfo{"1.0.0", "新版本发布", std::nullopt}));
  EXPECT_EQ(extractPlatformUpdateInfo({{"download_url", "file:///etc/passwd"}}, "amd").downloadUrl, std::nullopt)
      << "only web links are opened";

  const std::string text = m.dump();
  EXPECT_EQ(decodeUpdateData(text), m);
  EXPECT_EQ(decodeUpdateData("  " + QByteArray::fromStdString(text).toBase64().toStdString() + "\n"), m);
  EXPECT_EQ(decodeUpdateData(QByteArray("[1,2]").toBase64().toStdString()), std::nullopt);
  EXPECT_EQ(decodeUpdateData("not json"), std::nullopt);
  EXPECT_EQ(macOSArchitecture(), "amd") << "not a Mac";
}

}  // namespace
}  // namespace app::api
