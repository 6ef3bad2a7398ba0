/*
 * Drives the account page's controller against the fake panel and checks what it shows, stores,
 * asks for and opens. Panel-backed tests set figures or script an answer, start an action and wait
 * for its visible end, since the answers arrive through the event loop. Configuration, link and
 * chat tests need no waiting, because those actions finish within the call. Where an error text
 * comes from the client, the test asks the client for the same failure and compares, so its
 * wording is not fixed here.
 */
#include "app/account/account_page_controller.h"

#include <QSignalSpy>
#include <QTest>

#include "app/account/account_fixture.h"
#include "app/providers/payment_success.h"

namespace app::account {
namespace {

// Makes a fresh controller for each test once the base fixture has signed in. No remote
// configuration is set at that point, so a test that needs one sets `remote` or publishes it.
class AccountPageTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    page = std::make_unique<AccountPageController>(accountServices());
  }
  // Loads without start(), so neither payment successes nor new configurations are listened to.
  // fetchData() sets loading before it returns, so the wait cannot end on the state from before
  // the call.
  void load() {
    page->fetchData();
    waitFor([&] { return !page->loading(); });
  }
  std::unique_ptr<AccountPageController> page;
};

TEST_F(AccountPageTest, LoadsTheAccountAndFillsTheProviders) {
  // Loading is true before any request, so the page opens on its progress state rather than on
  // empty cards.
  EXPECT_TRUE(page->loading()) << "loading from the start";
  page->start();
  EXPECT_TRUE(page->loading());
  waitFor([&] { return !page->loading(); });
  ASSERT_TRUE(page->hasData()) << page->errorText().toStdString();
  EXPECT_FALSE(page->hasError());
  EXPECT_EQ(page->email(), "user@example.test");
  // The panel sends hundredths: the 1250 checked in the provider below is the ¥12.50 shown here.
  EXPECT_EQ(page->balanceText(), "¥12.50");
  EXPECT_EQ(page->commissionText(), "¥3.00");
  EXPECT_EQ(page->planName(), "基础套餐");
  EXPECT_EQ(page->usedText(), "0.00 GB");
  EXPECT_EQ(page->allowanceText(), "100.00 GB");
  EXPECT_EQ(page->resetText(), "Traffic will reset in 5 days");
  EXPECT_TRUE(page->showResetDay());
  ASSERT_TRUE(providers::userInfoProvider().value());
  EXPECT_EQ(providers::userInfoProvider().value()->balance, 1250);
  ASSERT_TRUE(providers::subscribeInfoProvider().value());
  EXPECT_EQ(providers::subscribeInfoProvider().value()->plan.id, 1);
  // The account record first, then the subscription.
  EXPECT_EQ(panelPaths(), (QStringList{"/api/v1/user/info", "/api/v1/user/getSubscribe"}));
}

// A failure in the second of the two reads must leave the records of the earlier load in place,
// both in the page and in the providers.
TEST_F(AccountPageTest, AFailedLoadShowsTheClientsTextAndKeepsWhatWasThere) {
  load();
  ASSERT_TRUE(page->hasData());
  script("/api/v1/user/getSubscribe", 500, "oops");
  // The scripted answer stays in force for this direct read and for the load after it, so both
  // fail with the same text.
  const std::string expected = await(panel.fetchSubscribeInfo()).error();
  load();
  EXPECT_TRUE(page->hasError());
  EXPECT_EQ(page->errorText(), "Failed to get message: " + QString::fromStdString(expected));
  // Left open below the tools sheet, the page's error turns with a language switch.
  l10n::AppLocalizations::load({"ja", std::nullopt, "JP"});
  // The lead-in alone is translated; the client's part stays as it was received.
  EXPECT_EQ(page->errorText(), "メッセージの取得に失敗しました: " + QString::fromStdString(expected));
  // The language is app-wide, so it is set back to English for the checks that follow.
  l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  EXPECT_EQ(page->email(), "user@example.test") << "the page keeps its records";
  EXPECT_TRUE(providers::userInfoProvider().value()) << "the providers keep theirs";
  // Removes the scripted failure, so the next load gets the panel's ordinary answers.
  post("/_reset", {});
  load();
  EXPECT_FALSE(page->hasError()) << "a new load clears the error";
  EXPECT_TRUE(page->hasData());
}

TEST_F(AccountPageTest, APaymentSuccessFlipReloadsThePage) {
  // start() is what connects the page to the payment notifier; load() would not.
  page->start();
  waitFor([&] { return !page->loading(); });
  setAccount({{"commission", 1050}});
  providers::paymentSuccessNotifierProvider().notifyPaymentSuccess();
  // The notifier calls the page directly, so the new load has begun when notifyPaymentSuccess()
  // returns.
  EXPECT_TRUE(page->loading());
  waitFor([&] { return !page->loading(); });
  EXPECT_EQ(page->commissionText(), "¥10.50");
}

TEST_F(AccountPageTest, ALoadAskedWhileAnotherRunsSharesItsReads) {
  // The first load's account record comes a second late; a second load meanwhile asks nothing new.
  post("/_script", {{"path", "/api/v1/user/info"}, {"status", 200}, {"delay", 1.0}, {"times", 1},
                    {"body", {{"data", {{"email", "old@example.test"}, {"balance", 1}, {"commission_balance", 1}}}}}});
  page->fetchData();
  // The second load must begin while the first read is still open, so the test waits until the
  // panel has seen that request.
  waitFor([&] { return requestsTo("/user/info").size() == 1; });
  page->fetchData();
  // Both loads have to end before loading turns false: after the first, one numbered load is still
  // open.
  waitFor([&] { return page->email() == "old@example.test" && !page->loading(); });
  // A read of its own by the second load would have gone out within the
  // first one's second; the later load's count below would show it too.
  testing::settle();
  EXPECT_EQ(requestsTo("/user/info").size(), 1u);
  EXPECT_EQ(requestsTo("/user/getSubscribe").size(), 1u);
  EXPECT_EQ(providers::userInfoProvider().value()->email, "old@example.test");
  // A later load reads again.
  load();
  // The delayed answer was scripted for one use, so this read gets the panel's usual account
  // again.
  EXPECT_EQ(page->email(), "user@example.test");
  EXPECT_EQ(requestsTo("/user/info").size(), 2u);
}

// The buttons depend on the commission being other than 0, not on its being positive, so -100
// enables them as 1 does.
TEST_F(AccountPageTest, CommissionButtonsFollowTheCommission) {
  EXPECT_FALSE(page->commissionEnabled()) << "no record";
  struct Case {
    std::int64_t commission;
    bool enabled;
  };
  for (const Case& c : {Case{0, false}, Case{-100, true}, Case{1, true}}) {
    setAccount({{"commission", c.commission}});
    load();
    EXPECT_EQ(page->commissionEnabled(), c.enabled) << c.commission;
  }
}

// Covers two kinds of emptiness: an answer with no usable subscription, and a real one with no
// plan name, no expiry and no allowance.
TEST_F(AccountPageTest, UserCardOfTheEmptySubscription) {
  // A text in place of the subscription object is no failure: the load succeeds with a default
  // record, which has its own plan name and asks the user to buy.
  script("/api/v1/user/getSubscribe", 200, {{"data", "nothing usable"}});
  load();
  ASSERT_TRUE(page->hasData());
  EXPECT_EQ(page->planName(), "未知套餐");
  EXPECT_EQ(page->expiryText(), "Please buy a plan");
  EXPECT_TRUE(page->expiryError());
  EXPECT_EQ(page->usedText(), "0.00 GB");
  EXPECT_EQ(page->allowanceText(), "0.00 GB");
  EXPECT_EQ(page->usageRatio(), 0);
  EXPECT_FALSE(page->showResetDay());

  // The usage sums to 3 with an allowance of 0. The ratio must come out as 0 instead of a division
  // by zero, and the bar keeps its normal colour role.
  script("/api/v1/user/getSubscribe", 200,
         {{"data", {{"expired_at", nullptr}, {"u", 1}, {"d", 2}, {"transfer_enable", 0}, {"plan", {{"id", 2}, {"name", ""}}}}}});
  load();
  EXPECT_EQ(page->planName(), "You currently do not have a valid subscription package, please purchase after use");
  EXPECT_EQ(page->expiryText(), "Infinite");
  EXPECT_TRUE(page->expiryError());
  EXPECT_EQ(page->usageRatio(), 0) << "no allowance";
  EXPECT_EQ(page->usageRole(), "primary");
}

// Goes through the four outcomes of opening the dialog: a list, an empty list, a value that is no
// list, and a refused request. The dialog signal may come for the first one alone, so its count
// stays at 1 to the end.
TEST_F(AccountPageTest, WithdrawalOpensWithTheConfiguredMethods) {
  QSignalSpy ready(page.get(), &AccountPageController::withdrawReady);
  setAccount({{"withdraw_methods", {3, "USDT", 2.5}}});
  page->openWithdraw();
  // Also stops on a notice, so an unexpected failure shows its text in the assertion below instead
  // of running into the timeout.
  waitFor([&] { return !ready.isEmpty() || !notices.isEmpty(); });
  ASSERT_EQ(ready.size(), 1) << notices.join("|").toStdString();
  // Numbers and texts may be mixed in the list; they keep their order and all arrive as texts.
  EXPECT_EQ(ready[0][0].toStringList(), (QStringList{"3", "USDT", "2.5"}));

  setAccount({{"withdraw_methods", Json::array()}});
  page->openWithdraw();
  waitFor([&] { return !notices.isEmpty(); });
  EXPECT_EQ(notices, QStringList{"Disable withdraw"});
  EXPECT_EQ(ready.size(), 1) << "no dialog";

  notices.clear();
  script("/api/v1/user/comm/config", 200, {{"data", {{"withdraw_methods", "支付宝"}}}});
  page->openWithdraw();
  waitFor([&] { return !notices.isEmpty(); });
  EXPECT_TRUE(notices[0].startsWith("Failed to get withdraw config:")) << notices[0].toStdString();
  // The colon is followed directly by the reason, unlike the load error, which has a space after
  // it.
  EXPECT_FALSE(notices[0].startsWith("Failed to get withdraw config: "));

  notices.clear();
  script("/api/v1/user/comm/config", 403, {{"message", "未登录或登陆已过期"}, {"data", nullptr}});
  const std::string why = await(panel.fetchWithdrawConfig()).error();
  page->openWithdraw();
  waitFor([&] { return !notices.isEmpty(); });
  EXPECT_EQ(notices, QStringList{"Failed to get withdraw config:" + QString::fromStdString(why)});
  EXPECT_EQ(ready.size(), 1);
}

TEST_F(AccountPageTest, SignOutRunsEveryStepInOrder) {
  // Both passes use the same page, so the second one also shows that a finished sign-out can be
  // started again.
  for (bool withProfile : {true, false}) {
    SCOPED_TRACE(withProfile ? "with the data profile" : "without one");
    panel.saveToken(kToken);
    hooks.calls.clear();
    if (withProfile) hooks.profiles = {"data", "mine"};
    else hooks.profiles = {"mine"};
    nav.stack = {"/login", "/home"};
    ASSERT_TRUE(prefs.setBool(common::Preferences::kAutoLogin, true));
    ASSERT_TRUE(prefs.setString(common::Preferences::kEmail, "user@example.test"));
    common::secretVault().put(pages::kPasswordSecret, "secret1");
    load();
    // Made anew in each pass, so a signal from the first cannot end the wait of the second.
    QSignalSpy done(page.get(), &AccountPageController::signedOut);
    page->signOut();
    waitFor([&] { return !done.isEmpty(); });
    EXPECT_EQ(hooks.profiles, std::set<std::string>{"mine"});
    // With no "data" profile the hooks must see no deletion, just the tray update; the "mine"
    // profile stays in both cases.
    EXPECT_EQ(hooks.calls, withProfile ? QStringList({"deleteProfile data", "updateTray"}) : QStringList({"updateTray"}));
    EXPECT_FALSE(panel.token());
    // A removed entry and an emptied one both count as a cleared token.
    EXPECT_EQ(common::secretVault().get("auth_token").value_or(""), "");
    EXPECT_FALSE(providers::userInfoProvider().value());
    EXPECT_FALSE(providers::subscribeInfoProvider().value());
    EXPECT_EQ(prefs.getBool(common::Preferences::kAutoLogin), false);
    EXPECT_EQ(nav.stack, QStringList{"/login"});
    // What the sign-in page remembers stays.
    EXPECT_EQ(prefs.getString(common::Preferences::kEmail), "user@example.test");
    EXPECT_EQ(common::secretVault().get(pages::kPasswordSecret), "secret1");
  }
}

// The deletion error is not allowed to keep the user signed in: the token still goes and the
// sign-in page still opens.
TEST_F(AccountPageTest, SignOutGoesOnWhenTheProfileCannotBeRemoved) {
  hooks.profiles = {"data"};
  hooks.deleteFailure = "disk full";
  QSignalSpy done(page.get(), &AccountPageController::signedOut);
  page->signOut();
  waitFor([&] { return !done.isEmpty(); });
  EXPECT_FALSE(panel.token());
  EXPECT_EQ(nav.stack, QStringList{"/login"});
}

// Each row names one configuration and the six entries expected from it, in the order of the
// struct's fields. Without a configuration the traffic and ticket entries remain; the others need
// a value.
TEST_F(AccountPageTest, SupportEntriesFollowTheRemoteConfiguration) {
  struct Case {
    const char* what;
    std::optional<models::RemoteConfig> config;
    bool traffic, tickets, chat, website, group, gift;
  };
  // Starts from the base configuration, so a row differs from it only in the fields it sets.
  auto with = [](auto change) {
    models::RemoteConfig c = AccountTest::baseConfig();
    change(c);
    return std::optional(c);
  };
  const Case cases[] = {
      {"no configuration", std::nullopt, true, true, false, false, false, false},
      {"TrafficDetails 0", with([](auto& c) { c.trafficDetails = 0; }), false, true, false, false, false, false},
      {"OnlineTicket 0", with([](auto& c) { c.onlineTicket = 0; }), true, false, false, false, false, false},
      {"only Customer", with([](auto& c) { c.customer = "https://group.example.test"; }), true, true, false, false, true, false},
      {"crisp and website", with([](auto& c) { c.crisp = "site-1"; c.hostSource = "https://www.example.test"; }),
       true, true, true, true, false, false},
      {"exchange 1", with([](auto& c) { c.exchange = 1; }), true, true, false, false, false, true},
      {"exchange 2", with([](auto& c) { c.exchange = 2; }), true, true, false, false, false, true},
  };
  for (const Case& c : cases) {
    remote = c.config;
    // `remote` is assigned without telling the watchers, so the page has to be asked to read it.
    page->refreshSupport();
    EXPECT_EQ(page->showTrafficDetail(), c.traffic) << c.what;
    EXPECT_EQ(page->showTickets(), c.tickets) << c.what;
    EXPECT_EQ(page->showCustomerService(), c.chat) << c.what;
    EXPECT_EQ(page->showWebsite(), c.website) << c.what;
    EXPECT_EQ(page->showGroup(), c.group) << c.what;
    EXPECT_EQ(page->showGiftCard(), c.gift) << c.what;
  }
  EXPECT_EQ(page->toolsLabel(), "ToolsSettings");
}

// Here the page learns of the change through its watcher, which start() registers.
TEST_F(AccountPageTest, ANewConfigurationUpdatesTheEntries) {
  page->start();
  waitFor([&] { return !page->loading(); });
  EXPECT_FALSE(page->showGiftCard());
  // Created after the first load, because fetchData() also sends supportChanged and would spoil
  // the count of exactly one.
  QSignalSpy support(page.get(), &AccountPageController::supportChanged);
  models::RemoteConfig c = baseConfig();
  c.exchange = 1;
  c.onlineTicket = 0;
  publishConfig(c);
  EXPECT_EQ(support.size(), 1);
  EXPECT_TRUE(page->showGiftCard());
  EXPECT_FALSE(page->showTickets());
}

// An action ends either in one opened address or in one notice, and each row checks that the other
// did not happen. The "no website" and "no group" rows fill in the other address, to show that it
// is not used as a substitute.
TEST_F(AccountPageTest, LinksOpenOnlyWebAddresses) {
  struct Case {
    const char* what;
    std::optional<models::RemoteConfig> config;
    QString kind;
    QString notice;  // empty: opened
    QUrl url;
  };
  auto with = [](std::string site, std::string group) {
    models::RemoteConfig c = AccountTest::baseConfig();
    c.hostSource = std::move(site);
    c.customer = std::move(group);
    return std::optional(c);
  };
  const Case cases[] = {
      {"no configuration", std::nullopt, "website", "无法获取配置信息", {}},
      {"no website", with("", "https://g.example.test"), "website", "无法获取官方网站地址", {}},
      {"no group", with("https://w.example.test", ""), "group", "无法获取群组地址", {}},
      {"unknown kind", with("https://w.example.test", ""), "mail", "未知的链接类型", {}},
      {"website", with("https://w.example.test/a?b=1", ""), "website", "", QUrl("https://w.example.test/a?b=1")},
      {"group over http", with("", "http://g.example.test"), "group", "", QUrl("http://g.example.test")},
      {"not a web link", with("file:///etc/passwd", ""), "website", "Unable to open link:不是网页地址", {}},
  };
  for (const Case& c : cases) {
    remote = c.config;
    notices.clear();
    opened.clear();
    // openLink() reads the configuration itself, so the new `remote` counts without a refresh.
    page->openLink(c.kind);
    if (c.notice.isEmpty()) {
      EXPECT_TRUE(notices.isEmpty()) << c.what;
      EXPECT_EQ(opened, std::vector<QUrl>{c.url}) << c.what;
    } else {
      EXPECT_EQ(notices, QStringList{c.notice}) << c.what;
      EXPECT_TRUE(opened.empty()) << c.what;
    }
  }
}

// A missing configuration and an empty chat value give the same notice. The capital-letter row is
// refused with the Chatwoot text, so the scheme is recognised in either case. In the next row the
// host becomes an https base address and all that follows the first slash, "a/b", the token. The
// plain "site-1" matches no scheme and gives the default target.
TEST_F(AccountPageTest, CustomerServiceGoesThroughTheChatChoice) {
  struct Case {
    std::optional<std::string> crisp;
    QString notice;
    std::optional<pages::ChatTarget> target;
  };
  const Case cases[] = {
      {std::nullopt, "No found subscription", std::nullopt},
      {"", "No found subscription", std::nullopt},
      {"CHATWOOT://chat.example.test", "Chatwoot配置格式错误", std::nullopt},
      {"chatwoot://chat.example.test/a/b", "",
       pages::ChatTarget{.kind = pages::ChatTarget::Kind::chatwoot, .baseUrl = "https://chat.example.test", .websiteToken = "a/b", .url = {}}},
      {"salesmartly://", "Salesmartly配置格式错误", std::nullopt},
      {"site-1", "", pages::ChatTarget{}},
  };
  for (const Case& c : cases) {
    if (c.crisp) {
      remote = baseConfig();
      remote->crisp = *c.crisp;
    } else {
      remote.reset();
    }
    notices.clear();
    hooks.chats.clear();
    // Nothing has been loaded in this test, so the chat is opened with empty account records; a
    // tap does not depend on a finished load.
    page->customerServiceTap();
    const std::string what = c.crisp.value_or("(none)");
    if (c.target) {
      EXPECT_TRUE(notices.isEmpty()) << what;
      ASSERT_EQ(hooks.chats.size(), 1u) << what;
      EXPECT_EQ(hooks.chats[0], *c.target) << what;
    } else {
      EXPECT_EQ(notices, QStringList{c.notice}) << what;
      EXPECT_TRUE(hooks.chats.empty()) << what;
    }
  }
}

}  // namespace
}  // namespace app::account
