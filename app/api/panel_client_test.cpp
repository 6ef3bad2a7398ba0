/*
 * Drives a PanelClient over real HTTP against a fake panel, and checks both what a caller gets
 * back and what went on the wire. A test signs in when the call needs a token, scripts a reply for
 * one path where the panel's own will not do, waits for the result and then reads the panel's
 * request log. The client's timers run on a manual clock, so pauses and time-outs of many seconds
 * pass without being waited for. The fake panel is shared and remembers what it was told, so the
 * order of calls within a test matters. The tests without the fixture check pure functions:
 * cutting text for display and reducing an update manifest.
 */
#include "app/api/panel_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/common/base/bounded_json.h"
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

// Members are built in the order declared and destroyed in reverse: the application object comes
// first, and the clock before the two clients that hold a pointer to it. Moving the clock below
// them would leave their timers on a scheduler that does not exist yet.
class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process-wide state is put back first, because an override installed by an earlier test would
    // otherwise change how this one connects.
    http::uninstallHttpOverrides();
    common::installSecretStore(store_);
    // The fake panel outlives a single test, so its scripts, log and account state are cleared
    // here. Tests rely on this when they index the log from 0 or expect the first transfer to
    // succeed.
    fakeControl_.reset();
    ASSERT_TRUE(panel_.setBaseUrl(fake_.apiBase()));
  }

  /// Makes the fake panel answer `path` with `status` and `body` (JSON or text).
  void script(const std::string& path, int status, const Json& body, int times = 0) {
    // With `times` 1 the scripted reply is used up by one request and the panel's own answer
    // follows, which the tests that read again afterwards depend on. A later script for the same
    // path replaces the earlier one.
    fakeControl_.script(path, status, body, times);
  }
  // The log runs from the oldest request to the newest, so index 0 is the first one since the
  // reset and back() the latest.
  Json requests() { return fakeControl_.requests(); }
  // Adds one login request to the log, which tests that count sign-ins or index the log have to
  // allow for.
  void signIn() { ASSERT_TRUE(await(panel_.login("user@example.test", "secret1"))); }

  common::TestApplication qt_;
  common::ManualScheduler clock_;
  // The same object is installed as the secret store, so a test can look directly at what the
  // client saved.
  std::shared_ptr<common::MemorySecretStore> store_ = std::make_shared<common::MemorySecretStore>();
  FakePanel& fake_ = testutil::sharedFakePanel();
  PanelClient panel_{&clock_};
  // A plain client with no base and no token, for addresses outside the client under test, such as
  // another fake's log or the subscription profile.
  http::HttpClient control_{http::BaseOptions{}, &clock_};
  testutil::PanelControl fakeControl_{fake_};
};

// Follows the token from its absence to its removal. The log positions used below come from the
// order of calls: 0 is the wrong password, 1 the good sign-in, 2 the user info and 3 the
// subscription. The calls refused before sending leave no entry.
TEST_F(PanelTest, SignInStoresTheTokenAndEveryPanelRequestCarriesItRaw) {
  auto before = await(panel_.fetchUserInfo());
  EXPECT_EQ(before.error(), "获取用户信息失败: 未登录，无法获取用户信息");

  // Seven characters as typed but five once trimmed, so the length check must count without the
  // outer blanks to refuse this one.
  auto short5 = await(panel_.login("user@example.test", " abcde "));
  EXPECT_EQ(short5.error(), "密码长度不能少于6位");
  EXPECT_EQ(await(panel_.login(" ", "secret1")).error(), "请输入邮箱地址");
  EXPECT_TRUE(requests().empty()) << "a refused sign-in sends nothing";

  auto wrong = await(panel_.login("user@example.test", "secret2"));
  EXPECT_EQ(wrong.error(), "邮箱或密码错误");
  // A refused sign-in must not leave a token behind, or later calls would go out as if signed in.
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
  // Stops the test before the fixed indexes below could run past the end of the log.
  ASSERT_GE(log.size(), 4u);
  // The sign-in itself goes out before there is a token, so it has no such header.
  EXPECT_FALSE(log[0]["headers"].contains("authorization"));
  EXPECT_EQ(log[2]["headers"]["authorization"], "tok-7f3a") << "no scheme word in front";
  EXPECT_EQ(log[2]["headers"]["user-agent"], http::panelUserAgent());
  EXPECT_EQ(log[0]["body"], "email=user%40example.test&password=secret2");

  // A fresh client finds the stored token; clearing it forgets it everywhere.
  PanelClient again(&clock_);
  // The new client shares nothing with the first but the installed store, so the token it finds
  // must have been written there by the sign-in.
  again.loadSavedToken();
  EXPECT_EQ(again.token(), "tok-7f3a");
  // The symbol is static and so common to all clients. It is changed here to show that clearing
  // the token also puts back the default, which keeps one account's currency from showing for the
  // next.
  PanelClient::currencySymbol = "$";
  again.clearSavedToken();
  EXPECT_FALSE(again.token());
  EXPECT_EQ(PanelClient::currencySymbol, "¥");
  EXPECT_FALSE(store_->entries().contains("auth_token"));
}

// Trimming serves the length check alone: the blanks around the password are part of it and must
// arrive. A plus sign has to become %2B, because form decoding reads a bare one as a blank, and &
// and = would otherwise split the field.
TEST_F(PanelTest, PasswordIsSentAsTypedAndFormValuesAreEncoded) {
  // The reply is scripted so that the sign-in succeeds whatever account the fake knows; the test
  // is about the request body.
  script("/api/v1/passport/auth/login", 200, {{"data", {{"auth_data", "t"}}}});
  ASSERT_TRUE(await(panel_.login("a+b@example.test", " p&ss=+ word ")));
  EXPECT_EQ(requests()[0]["body"], "email=a%2Bb%40example.test&password=%20p%26ss%3D%2B%20word%20");
}

// The update address is given whole and need not lie under the panel base. Signing in first gives
// the missing header its meaning, since the client does hold a token it could have sent.
TEST_F(PanelTest, TheTokenGoesOnlyToThePanelOrigin) {
  signIn();
  // A second fake, running beside the shared one, stands for a host that is not the panel.
  FakePanel other{PYTHON3_PATH, FAKE_PANEL_PATH};
  auto update = await(panel_.checkAppUpdate(other.url("/update.json"), "amd"));
  ASSERT_TRUE(update);
  auto r = await(control_.get(other.url("/_requests")));
  const Json log = Json::parse(r->body.toStdString());
  // One entry is the manifest read alone; fetching the log does not add itself to it.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0]["headers"].contains("authorization"));
  EXPECT_EQ(log[0]["headers"]["accept"], "application/json");
}

// The token and passwords travel to this base, so plain http is accepted just where traffic stays
// on the machine. The loopback exception covers http and no other scheme, as the ftp case shows,
// and holds for the IPv6 address and the name localhost too.
TEST_F(PanelTest, PanelBasesMustBeHttpsExceptOnLoopback) {
  EXPECT_FALSE(panel_.setBaseUrl(QUrl("http://panel.example.test/api/v1")));
  EXPECT_FALSE(panel_.setBaseUrl(QUrl("ftp://127.0.0.1/api/v1")));
  EXPECT_EQ(panel_.baseUrl(), fake_.url("/api/v1/")) << "a refused base leaves the old one";
  EXPECT_TRUE(isAllowedPanelBase(QUrl("https://panel.example.test/api/v1")));
  EXPECT_TRUE(isAllowedPanelBase(QUrl("http://[::1]:8080/api/v1")));
  EXPECT_TRUE(isAllowedPanelBase(QUrl("http://localhost/api/v1")));
}

// The sign-in is sent once and then three times more, with pauses of 1, 2 and 3 seconds between,
// so the virtual clock must have moved by at least 1 + 2 + 3 = 6 s. When the last send fails too,
// the caller gets one general text in place of the socket error.
TEST_F(PanelTest, NetworkFailuresAreResentAfterOneTwoAndThreeSeconds) {
  // A port nobody listens on: every send is refused at once.
  panel_.setBaseUrl(QUrl("http://127.0.0.1:1/api/v1"));
  auto f = panel_.login("user@example.test", "secret1");
  // Passing the clock makes the wait move virtual time in steps of 50 ms; without that the retry
  // pauses would never end.
  auto r = await(f, &clock_, 50ms);
  EXPECT_EQ(r.error(), "登录失败: 网络请求失败");
  EXPECT_GE(clock_.now(), 6s);
}

// A time-out leaves open whether the panel acted on the request. Repeating a read does no harm,
// but a repeated cancel could act twice, so it fails after its first send with the time-out named
// in the text.
TEST_F(PanelTest, TimedOutReadsAreResentButAnOrderCancelIsNot) {
  signIn();
  for (const char* path : {"/api/v1/user/notice/fetch", "/api/v1/user/order/cancel"}) {
    // The panel takes these requests and never answers, so each send can end by time-out alone.
    // The sign-in above has to come before this.
    fakeControl_.script(path, Json{{"hang", true}});
  }
  auto count = [&](const std::string& path) { return fakeControl_.count(path); };
  // Moves the virtual clock to the next timer, but a time-out only once the
  // fake panel holds the request it bounds: so each send surely went out.
  auto drive = [&]<class T>(QFuture<T> f, const std::string& path) {
    // Counts the requests already matched to a time-out; a higher count later means that a new
    // send has arrived.
    int seen = count(path);
    // One timer bounds the whole operation in real time, the other measures how long the virtual
    // clock has stood still.
    QElapsedTimer t, idle;
    t.start();
    idle.start();
    while (!f.isFinished()) {
      if (t.elapsed() > 15000) throw std::runtime_error("operation did not finish");
      // Network replies and new sends are handled in the Qt event loop, so it has to run between
      // looks at the clock.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      auto due = clock_.nextDue();
      if (!due) continue;
      const auto wait = *due - clock_.now();
      const int n = count(path);
      // A request the fake never saw within 3 s is one the platform client
      // still holds back: let its time-out fire all the same.
      if (wait <= 3s || n > seen || idle.elapsed() > 3000) {
        // This send is now accounted for, so the next time-out waits for the next request. Without
        // this, one request would let all the following time-outs fire, and the counts below would
        // prove nothing.
        seen = n;
        idle.restart();
        // Moves exactly to the timer that is due, so no later timer is skipped over.
        clock_.advance(wait);
      }
    }
    return f.result();
  };
  EXPECT_EQ(drive(panel_.fetchNotices(), "/api/v1/user/notice/fetch").error(), "获取公告信息失败: 网络请求失败");
  // The first send and three re-sends.
  EXPECT_EQ(count("/api/v1/user/notice/fetch"), 4);
  // Four time-outs of 35 s and the pauses of 6 s make 146 s of virtual time.
  EXPECT_GE(clock_.now(), 6s + 4 * 35s);

  auto cancel = drive(panel_.cancelOrder("2026121700001"), "/api/v1/user/order/cancel");
  EXPECT_EQ(cancel.error(), "取消订单失败: receive timed out (" + http::safeUrlText(fake_.url()) + ")");
  EXPECT_EQ(count("/api/v1/user/order/cancel"), 1) << "a cancel that may have reached the panel goes once";

  // The sign-in changes nothing on the panel: it is sent four times like a read.
  fakeControl_.script("/api/v1/passport/auth/login", Json{{"hang", true}});
  EXPECT_EQ(drive(panel_.login("user@example.test", "secret1"), "/api/v1/passport/auth/login").error(),
            "登录失败: 网络请求失败");
  EXPECT_EQ(count("/api/v1/passport/auth/login"), 5) << "one sign-in before, then four sends";
}

// The endpoints differ in what they do with a panel message. The order list and the cancel put
// their own prefix before it, while the account read passes the 403 message on bare, so changing
// the shared error code can alter one and not the other.
TEST_F(PanelTest, ErrorTextsPerEndpoint) {
  signIn();
  // Status 200 does not make a success: null data with a message counts as a failure.
  script("/api/v1/user/order/fetch", 200, {{"data", nullptr}, {"message", "T"}});
  EXPECT_EQ(await(panel_.fetchOrders()).error(), "获取订单数据失败: T");
  script("/api/v1/user/info", 403, {{"message", "会话已过期"}});
  EXPECT_EQ(await(panel_.fetchUserInfo()).error(), "会话已过期");
  script("/api/v1/user/order/cancel", 403, {{"message", "会话已过期"}, {"data", nullptr}});
  EXPECT_EQ(await(panel_.cancelOrder("1")).error(), "取消订单失败: 会话已过期");
  // With no message to show, the fallback sentence takes its place behind the same prefix, so the
  // words of failure appear twice.
  script("/api/v1/user/order/cancel", 200, {{"data", nullptr}});
  EXPECT_EQ(await(panel_.cancelOrder("1")).error(), "取消订单失败: 取消订单失败，服务器返回异常数据");
  script("/api/v1/user/notice/fetch", 502, "<html>bad gateway</html>");
  EXPECT_EQ(await(panel_.fetchNotices()).error(), "获取公告信息失败: HTTP 502") << "a 5xx is not re-sent";
  // An empty token counts as no sign-in, although the status and the shape of the reply are right.
  script("/api/v1/passport/auth/login", 200, {{"data", {{"auth_data", ""}}}});
  EXPECT_EQ(await(panel_.login("user@example.test", "secret1")).error(), "登录失败，请重试");
  EXPECT_EQ(panel_.token(), "tok-7f3a") << "a failed sign-in keeps the token";
}

TEST(ShownMessage, CutsBetweenCharactersAfterTwoHundredOrTenLinesAndMarksTheCut) {
  auto times = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  // The length must divide by 4 because one case repeats a unit of four characters n / 4 times to
  // reach exactly n.
  constexpr std::size_t n = kShownMessageCharacters;
  static_assert(n % 4 == 0);
  // Nine line ends and a last word make ten lines, the most that is shown whole. One more line is
  // dropped along with the line end before it, and the mark is put after "last".
  const std::string lines9 = times("line\n", 9) + "last";
  // The limit counts characters, not bytes or UTF-16 units. That is why n - 1 emoji and one
  // accented letter stay whole, although they take 2n - 1 units in a QString.
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"", ""},
      {times("a", n), times("a", n)},
      {times("a", n + 1), times("a", n) + "…"},
      // Three bytes a character, and four (a surrogate pair once in UTF-16).
      {times("错", 1000), times("错", n) + "…"},
      {times("ab😀错", n / 4) + "x", times("ab😀错", n / 4) + "…"},
      {times("😀", n - 1) + "é", times("😀", n - 1) + "é"},
      {lines9, lines9},
      {lines9 + "\nmore", lines9 + "…"},
      {times("\n", 4000), times("\n", 9) + "…"},
  };
  for (const Case& c : cases) {
    const std::string shown = shownMessage(c.text);
    EXPECT_EQ(shown, c.shown) << c.text.substr(0, 40);
    // What a view makes of it: whole characters, no replacement character.
    EXPECT_EQ(QString::fromUtf8(shown).toUtf8().toStdString(), shown);
    // A cut inside a UTF-8 sequence would leave a broken tail, which decodes to the replacement
    // character.
    EXPECT_FALSE(QString::fromUtf8(shown).contains(QChar::ReplacementCharacter));
  }
}

// Sends each endpoint two long messages. The first fits every bound and must arrive cut; the
// second lies between the 1 MiB bound for short replies and the 16 MiB bound for lists, so a list
// read shows it cut and an action refuses the reply.
TEST_F(PanelTest, LongMessagesReachEveryCallerCutAndRepliesAreBoundedByWhatTheirEndpointNeeds) {
  signIn();
  std::string under;  // within the bound of every endpoint
  while (under.size() < 320 * 1024) under += "ab😀错";  // under 1 MiB as the panel escapes it
  const std::string cut = shownMessage(under);
  // The unit holds four characters in 9 bytes, so a cut at 200 characters gives 450 bytes, and the
  // mark adds 3.
  ASSERT_EQ(cut.size(), std::string("ab😀错").size() * kShownMessageCharacters / 4 + std::string("…").size());
  const std::string huge(8 * 1024 * 1024, 'x');
  struct Case {
    std::string path;
    std::string prefix;  // before the message; none for the sign-in
    bool list;           // a list read, which takes long replies
    std::function<std::string()> fail;
    // Creating an order is the one case that replaces this: it answers with its own sentence and
    // does not name the cause.
    std::string refused = "reply too large";  // in the failure of a reply over the bound
  };
  const Case cases[] = {
      {"/api/v1/passport/auth/login", "", false,
       [&] { return await(panel_.login("user@example.test", "secret1")).error(); }},
      {"/api/v1/passport/auth/register", "注册失败: ", false,
       [&] { return await(panel_.registerAccount("new@example.test", "1234", "", "secret1")).error(); }},
      {"/api/v1/passport/auth/forget", "重置密码失败: ", false,
       [&] { return await(panel_.resetPassword("user@example.test", "1234", "secret1")).error(); }},
      {"/api/v1/user/changePassword", "修改密码失败: ", false,
       [&] { return await(panel_.changePassword("secret1", "secret2")).error(); }},
      {"/api/v1/user/info", "获取用户信息失败: ", false, [&] { return await(panel_.fetchUserInfo()).error(); }},
      {"/api/v1/user/order/save", "创建订单失败: ", false,
       [&] { return await(panel_.createOrder(1, "month_price", std::nullopt)).error(); },
       "创建订单失败，请检查网络连接或稍后重试"},
      {"/api/v1/user/ticket/save", "创建工单失败: ", false,
       [&] { return await(panel_.createTicket("s", 0, "m")).error(); }},
      {"/api/v1/user/transfer", "划转佣金失败: ", false, [&] { return await(panel_.transferCommission(100)).error(); }},
      {"/api/v1/user/order/fetch", "获取订单数据失败: ", true, [&] { return await(panel_.fetchOrders()).error(); }},
      {"/api/v1/user/ticket/fetch", "获取工单列表失败: ", true, [&] { return await(panel_.fetchTickets()).error(); }},
      {"/api/v1/user/invite/fetch", "获取邀请码失败: ", true, [&] { return await(panel_.fetchInviteCodes()).error(); }},
      {"/api/v1/user/notice/fetch", "获取公告信息失败: ", true, [&] { return await(panel_.fetchNotices()).error(); }},
  };
  for (const Case& c : cases) {
    // Each script serves one request, so the huge reply below cannot meet a leftover of this one.
    script(c.path, 200, {{"data", nullptr}, {"message", under}}, 1);
    EXPECT_EQ(c.fail(), c.prefix + cut) << c.path;
    script(c.path, 200, {{"data", nullptr}, {"message", huge}}, 1);
    const std::string big = c.fail();
    // A coarse bound in bytes that holds for both outcomes, so that no part of the 8 MiB message
    // slips into the text by another way.
    EXPECT_LE(big.size(), 400u) << c.path << ": " << big.substr(0, 100);
    if (c.list) {
      EXPECT_EQ(big, c.prefix + std::string(kShownMessageCharacters, 'x') + "…") << c.path;
    } else {
      EXPECT_NE(big.find(c.refused), std::string::npos) << c.path << ": " << big;
    }
  }
  // The sign-in trims its message before it is cut: blanks in front take no room.
  script("/api/v1/passport/auth/login", 200, {{"data", nullptr}, {"message", std::string(5000, ' ') + under}}, 1);
  // The 5000 blanks are far more than is shown, so cutting before trimming would leave nothing of
  // the message.
  EXPECT_EQ(await(panel_.login("user@example.test", "secret1")).error(), cut);
  // A message that is no text is shown by its JSON text, cut the same way.
  script("/api/v1/user/order/fetch", 200, {{"data", nullptr}, {"message", Json(std::vector<int>(1000, 7))}}, 1);
  // Rebuilds the start of the compact JSON text: "[7" is 2 characters and each ",7" adds 2, which
  // comes to exactly 200 after 99 more.
  std::string sevens = "[";
  while (sevens.size() < kShownMessageCharacters) sevens += sevens.size() == 1 ? "7" : ",7";
  EXPECT_EQ(await(panel_.fetchOrders()).error(), "获取订单数据失败: " + sevens.substr(0, kShownMessageCharacters) + "…");
}

// Text counts as true just for the word "true" in any case, and a number when it is a non-zero
// integer, so -1 is true and 1.5 is not.
TEST_F(PanelTest, CancelOrderTruthTable) {
  signIn();
  const std::vector<std::pair<Json, bool>> cases = {
      {true, true}, {"TrUe", true}, {7, true}, {-1, true}, {false, false},
      {0, false},   {"yes", false}, {Json::object({{"a", 1}}), false}, {1.5, false}};
  for (const auto& [data, want] : cases) {
    script("/api/v1/user/order/cancel", 200, {{"data", data}});
    auto r = await(panel_.cancelOrder("2026121700001"));
    // A false value is still a successful call whose answer is false. Null data is different: it
    // fails the call.
    ASSERT_TRUE(r) << data.dump() << ": " << r.error();
    EXPECT_EQ(*r, want) << data.dump();
  }
}

// Runs against the fake's own replies, without scripts. The calls before the sign-in need no
// token; those after it do.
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
  // The sign-in that follows still uses the old password, so this reset is accepted by the fake
  // without changing what it checks.
  EXPECT_TRUE(await(panel_.resetPassword("user@example.test", "123456", "secret9")));

  signIn();
  auto plans = await(panel_.fetchPlans());
  ASSERT_TRUE(plans) << plans.error();
  EXPECT_EQ((*plans)[0].name, "基础套餐");
  EXPECT_EQ((*plans)[0].yearPrice, 15000);
  auto tickets = await(panel_.fetchTickets());
  ASSERT_TRUE(tickets) << tickets.error();
  ASSERT_EQ(tickets->size(), 1u);
  EXPECT_TRUE((*tickets)[0].messages->at(0).isMe);
  auto orders = await(panel_.fetchOrders());
  ASSERT_TRUE(orders) << orders.error();
  EXPECT_EQ((*orders)[0].status, 0);
  // The cancel changes the order inside the fake, so the status read before it is 0 (waiting) and
  // the one after it 2 (cancelled).
  EXPECT_EQ(await(panel_.cancelOrder("2026121700001")), true);
  EXPECT_EQ((*await(panel_.fetchOrders()))[0].status, 2);
  auto sub = await(panel_.fetchSubscribeInfo());
  ASSERT_TRUE(sub);
  // The subscription names the fake panel's own profile of local nodes.
  auto profile = await(control_.get(QUrl(QString::fromStdString(sub->subscribeUrl.value_or("")))));
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->body.contains("server: 127.0.0.1"));
}

/// A result in one line: "ok <value>" or the text it failed with.
template <class T, class Show>
std::string outcome(const Result<T>& r, Show show) {
  // The failure is returned first, so the value is read only when there is one.
  if (!r) return r.error();
  // The branch is chosen at compile time: a void result has no value to hand to `show`, and that
  // code would not compile for it.
  if constexpr (std::is_void_v<T>) return "ok";
  else return "ok " + show(*r);
}
template <class T>
std::string outcome(const Result<T>& r) {
  // The bool test must come before the integer test, because bool also counts as integral and true
  // would then print as 1. Types with no text form of their own give a fixed word, which is enough
  // when a failure is expected.
  return outcome(r, [](const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>) return std::string(v ? "true" : "false");
    else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) return v;
    else if constexpr (std::is_integral_v<std::decay_t<decltype(v)>>) return std::to_string(v);
    else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Json>) return v.dump();
    else return std::string("<value>");
  });
}
// For void results overload resolution prefers this plain function to the template, whose lambda
// needs a value to print.
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error(); }

TEST_F(PanelTest, OrderPaymentTicketInviteCommissionAndGiftCardEndpoints) {
  // Each row holds a label for the failure report, the call to make and the one-line outcome
  // expected. The call is stored and not run yet, so the rows take effect in list order.
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string want;
  };
  // These calls check for the token before they build a request. Some put the endpoint's prefix
  // before the text and others give it bare.
  const std::vector<Case> before = {
      {"no token, prefixed", [&] { return outcome(await(panel_.changePassword("secret1", "secret2"))); },
       "修改密码失败: 未登录，无法修改密码"},
      {"no token, bare", [&] { return outcome(await(panel_.createInviteCode())); }, "未登录，无法创建邀请码"},
      {"no token, bare traffic", [&] { return outcome(await(panel_.fetchTrafficLogs())); }, "未登录,无法获取流量明细"},
      {"no token, order", [&] { return outcome(await(panel_.createOrder(1, "month_price", std::nullopt))); },
       "创建订单失败: 未登录，无法创建订单"},
  };
  for (const auto& c : before) EXPECT_EQ(c.run(), c.want) << c.what;
  EXPECT_TRUE(requests().empty()) << "nothing is sent without a token";

  signIn();
  // The rows build on each other through the fake's state and must keep their order. The ticket
  // detail counts 2 messages because the reply came just before; closing makes the next reply and
  // the second close fail; the second invite meets the limit; and the second transfer of 200 finds
  // too little left.
  const std::vector<Case> cases = {
      {"plan detail", [&] { return outcome(await(panel_.fetchPlanDetail(1)), [](const models::PlanDetail& p) { return p.name; }); },
       "ok 基础套餐"},
      {"missing plan", [&] { return outcome(await(panel_.fetchPlanDetail(9))); }, "套餐不存在"},
      {"bad coupon order", [&] { return outcome(await(panel_.createOrder(1, "month_price", "NOPE"))); }, "创建订单失败: 优惠券无效"},
      {"order", [&] { return outcome(await(panel_.createOrder(1, "month_price", "SAVE10"))); }, "ok 2026121700002"},
      {"coupon", [&] { return outcome(await(panel_.checkCoupon("SAVE10", 1)), [](const Json& j) { return j["code"].dump(); }); },
       "ok \"SAVE10\""},
      {"bad coupon", [&] { return outcome(await(panel_.checkCoupon("NOPE", 1))); }, "检查优惠券失败: 优惠券无效"},
      {"order detail",
       [&] {
         // Several fields are joined into one line, so a single comparison covers them; -1 would
         // show a missing discount, as distinct from the 0 expected.
         return outcome(await(panel_.fetchOrderDetail("2026121700001")), [](const models::OrderDetail& d) {
           return std::to_string(d.status) + " " + std::to_string(d.totalAmount) + " " + std::to_string(d.discountAmount.value_or(-1)) + " " +
                  d.statusKey();
         });
       },
       "ok 0 1500 0 waitingPayment"},
      {"order status", [&] { return outcome(await(panel_.checkOrderStatus("2026121700001"))); }, "ok 0"},
      {"missing order", [&] { return outcome(await(panel_.checkOrderStatus("404"))); }, "订单不存在"},
      {"payment methods",
       [&] {
         return outcome(await(panel_.fetchPaymentMethods()), [](const std::vector<models::PaymentMethod>& m) {
           return std::to_string(m.at(0).id) + " " + m[0].name + " " + m[0].handlingFeeFixed.value_or("-") + " " +
                  m[0].handlingFeePercent.value_or("-");
         });
       },
       "ok 7 支付宝 150 2.5"},
      {"checkout", [&] { return outcome(await(panel_.submitPayment("2026121700001", 7)), [](const Json& j) { return j["type"].dump(); }); },
       "ok 1"},
      {"tickets", [&] { return outcome(await(panel_.fetchTickets()), [](const auto& t) { return t.at(0).subject; }); }, "ok 无法连接"},
      {"new ticket", [&] { return outcome(await(panel_.createTicket("退款", 2, "请退款"))); }, "ok true"},
      {"reply", [&] { return outcome(await(panel_.replyTicket(1, "还是不行"))); }, "ok true"},
      {"ticket detail",
       [&] {
         // The last message must be the text of the reply row above, which shows that messages
         // keep their order.
         return outcome(await(panel_.fetchTicketDetail(1)), [](const models::Ticket& t) {
           return std::to_string(t.messages->size()) + " " + t.messages->back().message + " " +
                  models::ticketLevelText(t.level) + " " + models::ticketStatusText(t.status);
         });
       },
       "ok 2 还是不行 中 待处理"},
      {"close", [&] { return outcome(await(panel_.closeTicket(1))); }, "ok true"},
      {"reply to closed", [&] { return outcome(await(panel_.replyTicket(1, "x"))); }, "回复工单失败: 工单已关闭"},
      {"close closed", [&] { return outcome(await(panel_.closeTicket(1))); }, "关闭工单失败: 工单已关闭"},
      {"traffic",
       [&] {
         // The two entries check different fields, and the rate is compared as text: "1.0" keeps
         // its decimal.
         return outcome(await(panel_.fetchTrafficLogs()), [](const std::vector<models::TrafficLog>& l) {
           return std::to_string(l.at(0).d) + " " + l[0].serverRate + " " + std::to_string(l.at(1).u) + " " + l[1].serverRate;
         });
       },
       "ok 2048 1.5 1 1.0"},
      {"invites",
       [&] {
         return outcome(await(panel_.fetchInviteCodes()), [](const models::InviteCodeResponse& r) {
           return r.codes.at(0).code + " " + std::to_string(r.codes[0].createdAt) + " " + std::to_string(r.stat.at(1));
         });
       },
       "ok Ab12Cd 1765900000 1200"},
      {"new invite", [&] { return outcome(await(panel_.createInviteCode())); }, "ok"},
      {"invite limit", [&] { return outcome(await(panel_.createInviteCode())); }, "创建邀请码失败: 已达到创建数量上限"},
      {"withdraw config",
       [&] { return outcome(await(panel_.fetchWithdrawConfig()), [](const Json& j) { return j["withdraw_methods"].dump(); }); },
       "ok [\"支付宝\",\"USDT\"]"},
      {"withdraw", [&] { return outcome(await(panel_.submitWithdraw("a@example.test", "支付宝"))); }, "ok true"},
      {"withdraw refused", [&] { return outcome(await(panel_.submitWithdraw("", "支付宝"))); }, "提交提现申请失败: 提现账号不能为空"},
      {"transfer", [&] { return outcome(await(panel_.transferCommission(200))); }, "ok true"},
      {"transfer too much", [&] { return outcome(await(panel_.transferCommission(200))); }, "划转佣金失败: 推广佣金余额不足"},
      {"gift card", [&] { return outcome(await(panel_.redeemGiftCard("GIFT-1"))); }, "ok true"},
      {"used gift card", [&] { return outcome(await(panel_.redeemGiftCard("X"))); }, "兑换礼品卡失败: 礼品卡无效"},
      {"new gift card", [&] { return outcome(await(panel_.redeemXboardGiftCard("GIFT-2"))); }, "ok true"},
      {"new used gift card", [&] { return outcome(await(panel_.redeemXboardGiftCard("X"))); }, "兑换礼品卡失败: 礼品卡已使用"},
      {"password", [&] { return outcome(await(panel_.changePassword("secret1", "secret2"))); }, "ok true"},
      {"wrong password", [&] { return outcome(await(panel_.changePassword("nope", "secret2"))); }, "修改密码失败: 旧密码有误"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.what;

  // What went on the wire.
  const Json log = requests();
  // Gives the first request to a path, so where a row pair shares one the earlier row is checked:
  // the order body carries the coupon NOPE, not SAVE10. A path that was never asked gives null,
  // and the comparison then fails without a crash.
  auto find = [&](const std::string& path) {
    for (const auto& r : log)
      if (r["path"] == path) return r;
    return Json();
  };
  EXPECT_EQ(find("/api/v1/user/order/save")["body"], "period=month_price&plan_id=1&coupon_code=NOPE");
  // The detail of one plan uses the same path as the plan list, narrowed by the id.
  EXPECT_EQ(find("/api/v1/user/plan/fetch")["query"], "id=1");
  EXPECT_EQ(find("/api/v1/user/order/checkout")["body"], "trade_no=2026121700001&method=7");
  EXPECT_EQ(find("/api/v1/user/order/checkout")["headers"]["authorization"], "tok-7f3a");
  EXPECT_EQ(find("/api/v1/user/order/getPaymentMethod")["headers"]["content-type"], "application/x-www-form-urlencoded");
  // The key order can be compared as text because the client's JSON type keeps the order of
  // insertion.
  EXPECT_EQ(find("/api/v1/user/changePassword")["body"], R"({"old_password":"secret1","new_password":"secret2"})");
  EXPECT_EQ(find("/api/v1/user/gift-card/redeem")["body"], R"({"code":"GIFT-2"})");
  EXPECT_EQ(find("/api/v1/user/transfer")["body"], "transfer_amount=200");

  // Query values go encoded: they cannot add parameters of their own.
  EXPECT_EQ(outcome(await(panel_.checkOrderStatus("1&id=2 +é"))), "订单不存在");
  EXPECT_EQ(requests().back()["query"], "trade_no=1%26id%3D2%20%2B%C3%A9");
}

// Nesting is bounded for the whole reply, not for one field, so the levels around the field count
// too. Going over the bound fails that one call and leaves the client able to read the next reply.
TEST_F(PanelTest, DeepRepliesFailAsNotJsonAndTheNextReplyReads) {
  signIn();
  // `levels` arrays around a number, in place of one text field; the body
  // around it adds `outer` levels of its own.
  auto reply = [](const std::string& before, std::size_t levels, const std::string& after) {
    // The body is passed as a ready text, not as a JSON tree, so 100000 levels can be sent without
    // building or writing out such a tree here.
    return Json(before + std::string(levels, '[') + "1" + std::string(levels, ']') + after);
  };
  struct Case {
    std::string path;
    std::string before, after;
    // The levels that `before` opens: 2 for an object inside the reply object, 3 when the plan
    // lies between them.
    std::size_t outer;
    std::function<std::string()> fetch;
  };
  const std::size_t bound = common::kJsonDepthBound;
  const Case cases[] = {
      {"/api/v1/user/info", R"({"data":{"email":)", R"(,"balance":0}})", 2,
       [&] { return outcome(await(panel_.fetchUserInfo()), [](const models::UserInfo& u) { return u.email; }); }},
      {"/api/v1/user/getSubscribe", R"({"data":{"subscribe_url":)", "}}", 2,
       [&] {
         return outcome(await(panel_.fetchSubscribeInfo()),
                        [](const models::SubscribeInfo& s) { return s.subscribeUrl.value_or("none"); });
       }},
      {"/api/v1/user/getSubscribe", R"({"data":{"plan":{"name":)", "}}}", 3,
       [&] {
         return outcome(await(panel_.fetchSubscribeInfo()), [](const models::SubscribeInfo& s) { return s.plan.name; });
       }},
  };
  for (const Case& c : cases) {
    // With a bound of 256 and 2 outer levels these are 254, the deepest that still reads, then
    // 255, one too many, and then a depth far beyond.
    for (std::size_t levels : {bound - c.outer, bound - c.outer + 1, std::size_t(100000)}) {
      script(c.path, 200, reply(c.before, levels, c.after), 1);
      const std::string got = c.fetch();
      if (levels + c.outer <= bound) {
        // A text field that holds another kind of value is read as that value's JSON text, so the
        // brackets come back unchanged.
        EXPECT_EQ(got, "ok " + std::string(levels, '[') + "1" + std::string(levels, ']')) << c.path << " " << levels;
      } else {
        EXPECT_NE(got.find("服务器返回的数据不是JSON: JSON nested deeper than 256 levels"), std::string::npos)
            << c.path << " " << levels << ": " << got.substr(0, 200);
      }
      // The next reply, the panel's own, reads again.
      EXPECT_EQ(c.fetch().rfind("ok ", 0), 0u) << c.path << " after " << levels;
    }
  }
}

// Holds the replies each endpoint judges in its own way. Merging these checks into one would
// change texts that users see.
TEST_F(PanelTest, ReplyChecksOfTheNewerEndpoints) {
  signIn();
  struct Case {
    const char* path;
    int status;
    Json body;
    std::function<std::string()> run;
    std::string want;
  };
  // A 400 with usable data still fails, but payment methods show the panel's message while the
  // coupon check uses its own sentence. Checkout is lenient: a type that is no number becomes 1,
  // "3" becomes 3, and data 42 becomes the text "42". The order status is strict and refuses the
  // text "1". In the long figure row the fixed words take 42 characters, which leaves 158 of the
  // 200 for the figure.
  const std::vector<Case> cases = {
      {"/api/v1/user/order/getPaymentMethod", 400, {{"data", Json::array()}, {"message", "M"}},
       [&] { return outcome(await(panel_.fetchPaymentMethods())); }, "获取支付方式失败: M"},
      {"/api/v1/user/coupon/check", 400, {{"data", Json::object()}, {"message", "M"}},
       [&] { return outcome(await(panel_.checkCoupon("c", 1))); }, "检查优惠券失败: 检查优惠券失败，服务器返回异常数据"},
      {"/api/v1/user/order/checkout", 200, {{"type", "x"}, {"data", 42}},
       [&] { return outcome(await(panel_.submitPayment("1", 1)), [](const Json& j) { return j.dump(); }); },
       R"(ok {"type":1,"data":"42"})"},
      {"/api/v1/user/order/checkout", 200, {{"type", "3"}, {"data", "https://pay.example.test"}},
       [&] { return outcome(await(panel_.submitPayment("1", 1)), [](const Json& j) { return j["type"].dump(); }); }, "ok 3"},
      {"/api/v1/user/order/check", 200, {{"data", "1"}},
       [&] { return outcome(await(panel_.checkOrderStatus("1"))); }, "检查订单状态失败: data 不是整数"},
      {"/api/v1/user/order/detail", 200, {{"data", {{"plan", "x"}}}},
       [&] { return outcome(await(panel_.fetchOrderDetail("1"))); }, "获取订单详情失败: plan: expected an object"},
      {"/api/v1/user/invite/fetch", 500, {{"message", "M"}},
       [&] { return outcome(await(panel_.fetchInviteCodes())); }, "获取邀请码失败: 获取邀请码失败: HTTP 500"},
      {"/api/v1/user/invite/fetch", 200, {{"data", {{"codes", Json::array()}}}},
       [&] { return outcome(await(panel_.fetchInviteCodes())); }, "获取邀请码失败: 获取邀请码失败: 缺少必要的数据字段"},
      {"/api/v1/user/invite/fetch", 200, {{"data", {{"codes", Json::array()}, {"stat", {1, "abc"}}}}},
       [&] { return outcome(await(panel_.fetchInviteCodes())); }, "FormatException: Invalid radix-10 number: abc"},
      // A figure of megabytes is quoted cut: the message stays one a view lays out at once.
      {"/api/v1/user/invite/fetch", 200, {{"data", {{"codes", Json::array()}, {"stat", {1, std::string(2 << 20, 'x')}}}}},
       [&] { return outcome(await(panel_.fetchInviteCodes())); },
       "FormatException: Invalid radix-10 number: " + shownMessage(std::string(2 << 20, 'x')).substr(0, 200 - 42) + "…"},
      {"/api/v1/user/invite/save", 500, "oops",
       [&] { return outcome(await(panel_.createInviteCode())); }, "创建邀请码失败: 服务器错误 (500)"},
      {"/api/v1/user/comm/config", 200, {{"data", {1, 2}}},
       [&] { return outcome(await(panel_.fetchWithdrawConfig())); }, "获取提现配置失败: 获取提现配置失败，服务器返回的数据格式不正确"},
      {"/api/v1/user/plan/fetch", 200, {{"data", nullptr}},
       [&] { return outcome(await(panel_.fetchPlanDetail(1))); }, "获取套餐详情失败: 获取套餐详情失败: 数据格式错误"},
      {"/api/v1/user/plan/fetch", 200, {{"data", {1, 2}}},
       [&] { return outcome(await(panel_.fetchPlanDetail(1))); }, "获取套餐详情失败: 解析套餐详情数据失败，请联系客服"},
      {"/api/v1/user/gift-card/redeem", 500, {{"message", "维护中"}},
       [&] { return outcome(await(panel_.redeemXboardGiftCard("c"))); }, "维护中"},
      {"/api/v1/user/redeemgiftcard", 200, {{"data", false}},
       [&] { return outcome(await(panel_.redeemGiftCard("c"))); }, "兑换礼品卡失败: 兑换礼品卡失败"},
      {"/api/v1/user/stat/getTrafficLog", 200, {{"data", nullptr}, {"message", "M"}},
       [&] { return outcome(await(panel_.fetchTrafficLogs())); }, "获取流量明细失败: M"},
      {"/api/v1/user/ticket/save", 400, {{"data", true}, {"message", "M"}},
       [&] { return outcome(await(panel_.createTicket("s", 0, "m"))); }, "创建工单失败: M"},
      {"/api/v1/user/ticket/close", 200, {{"data", 1}},
       [&] { return outcome(await(panel_.closeTicket(1))); }, "关闭工单失败: data 不是布尔值"},
  };
  for (const auto& c : cases) {
    // One reply per row, since several rows script the same path with different bodies.
    script(c.path, c.status, c.body, 1);
    EXPECT_EQ(c.run(), c.want) << c.path << " " << c.body.dump();
  }
}

// These two endpoints answer a network failure with a sentence of their own and drop the general
// network text.
TEST_F(PanelTest, OrdersAndWithdrawalsThatNeverReachThePanel) {
  signIn();
  // The base changes after the sign-in, because the token has to come from a panel that answers;
  // the client keeps it, so the calls get as far as the network.
  panel_.setBaseUrl(QUrl("http://127.0.0.1:1/api/v1"));
  EXPECT_EQ(outcome(await(panel_.createOrder(1, "month_price", std::nullopt), &clock_, 50ms)),
            "创建订单失败，请检查网络连接或稍后重试");
  EXPECT_EQ(outcome(await(panel_.submitWithdraw("a", "b"), &clock_, 50ms)), "获取API请求失败,请检查余额信息!");
}

// A transfer changes the account, so it may be repeated only when it surely was not sent. A
// connection that never opened proves that, unlike the cancel above, whose request had reached the
// panel.
TEST_F(PanelTest, AnOrderThatCouldNotConnectIsResent) {
  // A listener that never accepts, its queue filled: further connections hang
  // before anything is sent, until the connect time-out.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one; getsockname below reads it back.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof at;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  // The sockets are kept open until the end, because closing one could free a place in the queue
  // and let the client connect.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that connect returns at once even when the queue is full; a blocking one
    // would stall the test here.
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
    fillers.push_back(c);
  }
  // The sign-in needs the fake panel, so it comes before the client is pointed at the full
  // listener.
  signIn();
  panel_.setBaseUrl(QUrl(QString("http://127.0.0.1:%1/api/v1").arg(ntohs(at.sin_port))));
  auto r = await(panel_.transferCommission(100), &clock_, 500ms);
  EXPECT_EQ(r.error(), "划转佣金失败: 网络请求失败") << "re-sent three times, as it never went out";
  // Four connect time-outs of 30 s and pauses of 1 + 2 + 3 s give 126 s.
  EXPECT_GE(clock_.now(), 4 * 30s + 6s);
  for (int c : fillers) ::close(c);
  ::close(listener);
}

// Disposing again must do nothing harmful. It drops the token from memory but not from the store,
// so the next start can still find the session.
TEST_F(PanelTest, DisposeClosesTheClientOnce) {
  signIn();
  panel_.dispose();
  panel_.dispose();
  EXPECT_TRUE(panel_.isDisposed());
  EXPECT_FALSE(panel_.token());
  EXPECT_EQ(store_->entries().at("auth_token"), "tok-7f3a") << "the stored entry stays";
  // This call needs no token, so the failure can come from the disposal alone and not from the
  // dropped token.
  EXPECT_EQ(await(panel_.fetchEmailWhitelistConfig()).error(), "ApiService 已被释放，无法继续使用");
}

// Release notes as long as the manifest's bound reach the dialog cut to a
// length a scrolling area shows at once; real notes arrive whole.
TEST(UpdateManifest, NotesAreCutToWhatCanBeShown) {
  // 100 lines and 1590 characters, well inside both limits, so the text must come back whole with
  // its last line end.
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "- fixed item " + std::to_string(i) + "\n";
  EXPECT_EQ(extractPlatformUpdateInfo({{"body", lines}}, "amd").body, lines);
  // Up to the 1 MiB a manifest may take: three-byte characters on one line,
  // and short lines.
  std::string wide;
  while (wide.size() < (1u << 20) - 100) wide += "修";
  const std::string cut = extractPlatformUpdateInfo({{"body", wide}}, "amd").body;
  // 10000 characters of 3 bytes each are 30000 bytes, then the mark: the limit counts characters
  // here too.
  EXPECT_EQ(cut, wide.substr(0, 3 * kShownNotesCharacters) + kCutMark);
  const std::string many(1u << 19, '\n');
  // 399 line ends make 400 lines, the last one holding just the mark. These notes come from the
  // macOS block, so both places a body is read from are cut.
  EXPECT_EQ(extractPlatformUpdateInfo({{"platforms", {{"macos", {{"body", many}}}}}}, "amd").body,
            std::string(kShownNotesLines - 1, '\n') + kCutMark);
}

// Values in the macOS block win over those at the top level, and each missing one falls back by
// itself. The version is a number here and is still read as text.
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
  EXPECT_EQ(extractPlatformUpdateInfo(m, "arm"),
            (UpdateInfo{"9", "mac notes", "https://files.example.test/arm.dmg", "arm"}))
      << "the record names the processor its link is for";
  Json noAmd = m;
  // Without its own link an amd machine gets the general top-level one, not the top-level amd link
  // that is also there.
  noAmd["platforms"]["macos"].erase("download_url_amd");
  EXPECT_EQ(extractPlatformUpdateInfo(noAmd, "amd").downloadUrl, "https://files.example.test/top.dmg")
      << "the top-level amd link is not read";
  Json flat = m;
  // A "platforms" of the wrong type is treated as absent: the top-level link is used, and the
  // notes, which have no top-level text, take the default.
  flat["platforms"] = "macos";
  EXPECT_EQ(extractPlatformUpdateInfo(flat, "arm"),
            (UpdateInfo{"9", "新版本发布", "https://files.example.test/top.dmg", "arm"}));
  // An empty manifest still gives a usable record, with a default version and notes but no link.
  EXPECT_EQ(extractPlatformUpdateInfo(Json::object(), "amd"), (UpdateInfo{"1.0.0", "新版本发布", std::nullopt}));
  EXPECT_EQ(extractPlatformUpdateInfo({{"download_url", "file:///etc/passwd"}}, "amd").downloadUrl, std::nullopt)
      << "only web links are opened";

  const std::string text = m.dump();
  EXPECT_EQ(decodeUpdateData(text), m);
  // The base64 form may have blanks or a line end around it, as text fetched from a file often
  // does.
  EXPECT_EQ(decodeUpdateData("  " + QByteArray::fromStdString(text).toBase64().toStdString() + "\n"), m);
  // This decodes to valid JSON, but an array is not a manifest, so the result is none.
  EXPECT_EQ(decodeUpdateData(QByteArray("[1,2]").toBase64().toStdString()), std::nullopt);
  EXPECT_EQ(decodeUpdateData("not json"), std::nullopt);
}

}  // namespace
}  // namespace app::api

namespace app::api {
namespace {

// Reads of the account asked while the same read is under way share its
// reply: one request each, every caller answered alike; a later read asks again.
TEST_F(PanelTest, AccountReadsAskedWhileInFlightShareOneRequest) {
  signIn();
  // The reply is held back for a second so that the reads surely overlap. It serves one request,
  // so a second request would get the panel's own answer and the address checks below would
  // notice.
  fakeControl_.script("/api/v1/user/getSubscribe",
                      Json{{"status", 200}, {"delay", 1.0}, {"times", 1},
                           {"body", Json{{"data", {{"plan_id", 3}, {"subscribe_url", "http://127.0.0.1:9/s"}}}}}});
  std::vector<QFuture<Result<models::SubscribeInfo>>> reads;
  // None of these is awaited before the next is asked; awaiting each in turn would end the first
  // read and leave nothing to share.
  for (int i = 0; i < 3; ++i) reads.push_back(panel_.fetchSubscribeInfo());
  // The two kinds of read are shared separately, so a subscription read under way does not hold up
  // or answer these.
  QFuture<Result<models::UserInfo>> info1 = panel_.fetchUserInfo();
  QFuture<Result<models::UserInfo>> info2 = panel_.fetchUserInfo();
  for (auto& r : reads) {
    auto got = await(r);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->subscribeUrl, std::optional<std::string>("http://127.0.0.1:9/s"));
  }
  EXPECT_TRUE(await(info1));
  EXPECT_TRUE(await(info2));
  EXPECT_EQ(fakeControl_.count("/api/v1/user/getSubscribe"), 1);
  EXPECT_EQ(fakeControl_.count("/api/v1/user/info"), 1);
  // The shared read ended with its reply. Nothing is cached, so this call sends a second request
  // and the count goes from 1 to 2.
  EXPECT_TRUE(await(panel_.fetchSubscribeInfo()));
  EXPECT_EQ(fakeControl_.count("/api/v1/user/getSubscribe"), 2);
}

}  // namespace
}  // namespace app::api
