#include "app/pages/login_page_controller.h"

#include <QSignalSpy>

#include "app/l10n/app_localizations.h"
#include "app/l10n/locale.h"
#include "app/pages/page_fixture.h"
#include "app/providers/user_data.h"

namespace app::pages {
namespace {

using common::Preferences;

class LoginTest : public PageTest {
 protected:
  // Settles after start(), so a discovery that is not held has already answered when the page is
  // returned. With discovery.hold set, the page comes back still loading.
  std::unique_ptr<LoginPageController> open() {
    auto page = std::make_unique<LoginPageController>(services());
    page->start();
    testing::settle();
    return page;
  }
};

TEST_F(LoginTest, FirstStartShowsAnEmptyFormAndNoRestore) {
  auto page = open();
  EXPECT_EQ(page->email(), "");
  EXPECT_EQ(page->password(), "");
  EXPECT_FALSE(page->autoLoginEnabled());
  EXPECT_FALSE(page->rememberAccount());
  // True although nothing was tried: without stored entries loadSavedCredentials() marks the
  // restore as done.
  EXPECT_TRUE(page->autoLoginAttempted());
  EXPECT_TRUE(page->configLoaded());
  EXPECT_FALSE(page->showRefreshButton());
  EXPECT_EQ(page->buttonKind(), "action");
  EXPECT_TRUE(nav.calls.isEmpty());
  EXPECT_TRUE(panelPaths().isEmpty()) << "the discovery is faked; nothing went to the panel";
}

// Each row stores the flags, e-mail, password and earlier sign-in mark, then lists the form they
// should give. In the fourth row the earlier sign-in ticks remember, yet the stored password stays
// out because neither flag was true. In the fifth, auto login stays ticked without a password, but
// no restore follows.
TEST_F(LoginTest, StoredEntriesFillTheForm) {
  struct Case {
    const char* name;
    bool autoLogin, remember;
    std::string email, password;
    bool before;
    QString wantEmail, wantPassword;
    bool wantAuto, wantRemember;
  };
  const Case cases[] = {
      {"neither box last time", false, false, "", "", true, "", "", false, true},
      {"remember me", false, true, "a@example.test", "pw123456", true, "a@example.test", "pw123456", false, true},
      {"auto login", true, false, "a@example.test", "pw123456", true, "a@example.test", "pw123456", true, false},
      {"e-mail kept, password not", false, false, "a@example.test", "pw123456", true, "a@example.test", "", false, true},
      {"auto login without password", true, false, "a@example.test", "", true, "a@example.test", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeEntries(c.autoLogin, c.remember, c.email, c.password, c.before);
    auto page = open();
    EXPECT_EQ(page->email(), c.wantEmail);
    EXPECT_EQ(page->password(), c.wantPassword);
    EXPECT_EQ(page->autoLoginEnabled(), c.wantAuto);
    EXPECT_EQ(page->rememberAccount(), c.wantRemember);
    EXPECT_TRUE(nav.calls.isEmpty()) << "no restore without a token";
  }
}

// A password is stored as well, so the single request to /api/v1/user/info shows that it was not
// used for a login call.
TEST_F(LoginTest, AutoLoginWithAnAcceptedTokenGoesHomeWithoutSendingThePassword) {
  storeEntries(true, false, "user@example.test", "secret1", true);
  common::secretVault().put("auth_token", "tok-7f3a");
  auto page = open();
  waitFor([&] { return !nav.calls.isEmpty(); });
  EXPECT_EQ(nav.calls, QStringList{"replaceAll /home"}) << "the sign-in page leaves the stack";
  EXPECT_EQ(hooks.calls, (QStringList{"updateTray", "showDashboard"}));
  EXPECT_EQ(panelPaths(), QStringList{"/api/v1/user/info"}) << "the restore stands on the token alone";
  EXPECT_FALSE(page->isAutoLoggingIn());
}

TEST_F(LoginTest, ARefusedTokenIsClearedSilently) {
  storeEntries(true, false, "user@example.test", "secret1", true);
  common::secretVault().put("auth_token", "expired");
  auto page = open();
  // Both flags are needed: autoLoginAttempted() alone says nothing of a restore still running, and
  // isAutoLoggingIn() is also false before one starts.
  waitFor([&] { return page->autoLoginAttempted() && !page->isAutoLoggingIn(); });
  EXPECT_TRUE(nav.calls.isEmpty());
  EXPECT_FALSE(page->hasError());
  EXPECT_FALSE(panel.token());
  // The token must leave the vault as well as the panel's memory, or the next start would load it
  // again. The e-mail and the ticked box stay.
  EXPECT_FALSE(common::secretVault().get("auth_token"));
  EXPECT_EQ(page->email(), "user@example.test");
  EXPECT_TRUE(page->autoLoginEnabled());
  EXPECT_EQ(page->buttonKind(), "action");
}

TEST_F(LoginTest, AStartUpDiscoveryThatFoundAHostRestoresBeforeThePagesOwn) {
  storeEntries(true, false, "user@example.test", "secret1", true);
  common::secretVault().put("auth_token", "tok-7f3a");
  // A host known before the page opens lets loadSavedCredentials() start the restore itself. The
  // page's own discovery is held, so the navigation awaited below cannot come from it.
  discovery.base = fake.apiBase().toString().toStdString();
  panel.setBaseUrl(fake.apiBase());
  discovery.hold = true;
  auto page = open();
  waitFor([&] { return !nav.calls.isEmpty(); });
  EXPECT_EQ(nav.calls, QStringList{"replaceAll /home"});
  // The late answer calls checkAndAttemptAutoLogin() a second time, where autoLoginAttempted_
  // stops it; the count of calls therefore stays at 1.
  discovery.release(true);
  testing::settle();
  EXPECT_EQ(nav.calls.size(), 1) << "at most one restore per page";
}

// The last two codes match neither named case and share the general text and icon.
TEST_F(LoginTest, DiscoveryOutcomesPickTheErrorTextAndIcon) {
  struct Case {
    std::string code;
    QString text, icon;
  };
  const Case cases[] = {
      {"CONFIG_ERROR", "Cannot get config, please check your network", "settings-suggest"},
      {"API_HOST_ERROR", "Cannot connect to API, all hosts are unavailable", "cloud-off"},
      {"UNKNOWN_ERROR", "Cannot get config, please try again later", "error-outline"},
      {"SOMETHING_ELSE", "Cannot get config, please try again later", "error-outline"},
  };
  // Set once for all rows: every page opened in the loop sees its discovery fail, with only the
  // code changing.
  discovery.answer = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    discovery.failCode = c.code;
    auto page = open();
    EXPECT_EQ(page->errorMessage(), c.text);
    EXPECT_EQ(page->errorIcon(), c.icon);
    EXPECT_TRUE(page->showRefreshButton());
    EXPECT_FALSE(page->configLoaded());
    EXPECT_EQ(page->buttonKind(), "action") << "the action button stays usable";
  }
}

TEST_F(LoginTest, RetryRunsTheDiscoveryAgainWithTheLoadingButton) {
  discovery.answer = false;
  auto page = open();
  ASSERT_TRUE(page->hasError());
  // Holding the answer keeps the retry in its loading state long enough to check it.
  discovery.hold = true;
  page->loadOssConfig();
  EXPECT_FALSE(page->hasError()) << "retry removes the error box";
  EXPECT_TRUE(page->isLoadingConfig());
  EXPECT_EQ(page->buttonKind(), "configLoading");
  page->loadOssConfig();
  // open() made the first call and the retry the second; the repeated press returned early because
  // isLoadingConfig_ was set.
  EXPECT_EQ(discovery.calls, 2) << "one load at a time";
  discovery.release(true);
  testing::settle();
  EXPECT_FALSE(page->isLoadingConfig());
  EXPECT_TRUE(page->configLoaded());
  EXPECT_FALSE(page->showRefreshButton());
}

// Counts the discoveries: one from open(), a second from the failed sign-in, a third from the
// sign-in that succeeds.
TEST_F(LoginTest, SignInWithoutAKnownHostDiscoversFirst) {
  discovery.answer = false;
  auto page = open();
  page->setEmail("user@example.test");
  page->setPassword("secret1");
  page->login();
  testing::settle();
  // The sign-in's own text replaces the discovery error that open() left, since failLogin() resets
  // configFailure_.
  EXPECT_EQ(page->errorMessage(), "无法连接API服务器，请点击右上角刷新按钮重试");
  EXPECT_EQ(discovery.calls, 2);
  EXPECT_TRUE(page->showRefreshButton()) << "the page's own configuration state is left alone";
  EXPECT_FALSE(page->isLoading());

  discovery.answer = true;
  page->login();
  waitFor([&] { return !nav.calls.isEmpty(); });
  EXPECT_EQ(discovery.calls, 3);
  EXPECT_EQ(nav.calls, QStringList{"replaceAll /home"});
  // Still false after a good discovery, because the one started by login() does not touch the
  // page's configuration flags.
  EXPECT_FALSE(page->configLoaded());
}

TEST_F(LoginTest, FormChecksOnlyEmptinessAndShowsFailuresWithoutException) {
  auto page = open();
  // Both fields are empty, so login() returns before it sets isLoading_ and nothing is sent.
  page->login();
  EXPECT_EQ(page->emailError(), "Please enter a valid email address");
  EXPECT_EQ(page->passwordError(), "Please input password");
  EXPECT_FALSE(page->isLoading());

  page->setEmail("user@example.test");
  page->setPassword("wrong-one");
  page->login();
  // Read straight after the press, before the event loop can deliver the panel's answer.
  EXPECT_TRUE(page->isLoading());
  EXPECT_EQ(page->buttonKind(), "loading");
  waitFor([&] { return !page->isLoading(); });
  EXPECT_EQ(page->errorMessage(), "邮箱或密码错误");
  EXPECT_EQ(page->email(), "user@example.test") << "fields keep their contents";
  // saveCredentials() runs only after an accepted sign-in, so a refusal leaves even the earlier
  // sign-in mark unset.
  EXPECT_FALSE(prefs.getBool(Preferences::kHasLoggedInBefore)) << "nothing stored";

  // The marker appears at the start and again in the middle, and both must go: "Exception: locked
  // Exception: out" is shown as "locked out".
  script("/api/v1/passport/auth/login", 400, {{"message", "Exception: locked Exception: out"}, {"data", nullptr}});
  page->login();
  waitFor([&] { return !page->isLoading(); });
  EXPECT_EQ(page->errorMessage(), "locked out");
}

// The page's own messages come from the message tables when shown: a
// language chosen from the page's menu turns those already shown at once.
TEST_F(LoginTest, ShownMessagesFollowALanguageSwitch) {
  struct Case {
    const char* what;
    // Holds a pointer to a getter, so the same page is read anew for each language instead of
    // comparing a saved text.
    std::function<QString(const LoginPageController&)> read;
    QString english, japanese;
  };
  const Case cases[] = {
      {"the e-mail's", &LoginPageController::emailError, "Please enter a valid email address",
       "有効なメールアドレスを入力してください"},
      {"the password's", &LoginPageController::passwordError, "Please input password", "パスワードを入力してください"},
      {"the failed discovery's", &LoginPageController::errorMessage, "Cannot get config, please check your network",
       "設定を取得できません、ネットワークを確認してください"},
  };
  discovery.answer = false;
  discovery.failCode = "CONFIG_ERROR";
  auto page = open();
  // The empty form raises both field messages and returns before clearError(), so the discovery
  // error stays visible beside them.
  page->login();
  QSignalSpy changed(page.get(), &LoginPageController::changed);
  // Japanese comes first and English second, which checks the switch in both directions and leaves
  // the tables in English for the next part.
  for (const auto& [locale, japanese] : {std::pair{l10n::Locale{"ja", std::nullopt, "JP"}, true},
                                         std::pair{l10n::Locale{"en", std::nullopt, std::nullopt}, false}}) {
    const int before = changed.count();
    l10n::AppLocalizations::load(locale);
    EXPECT_GT(changed.count(), before) << "the page asked to read its texts again";
    for (const Case& c : cases) EXPECT_EQ(c.read(*page), japanese ? c.japanese : c.english) << c.what;
  }
  // A panel's own refusal is shown as it came, in any language.
  discovery.answer = true;
  page->setEmail("user@example.test");
  page->setPassword("wrong-one");
  page->login();
  waitFor([&] { return !page->isLoading(); });
  const QString refusal = page->errorMessage();
  EXPECT_FALSE(refusal.isEmpty());
  l10n::AppLocalizations::load({"ja", std::nullopt, "JP"});
  EXPECT_EQ(page->errorMessage(), refusal);
  // The last press found the e-mail filled, so its message is gone in the new language too.
  EXPECT_EQ(page->emailError(), "");
  // Puts the tables back to English, which the other tests expect in their texts.
  l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
}

TEST_F(LoginTest, TheOptionBoxesExcludeEachOther) {
  auto page = open();
  page->setAutoLoginEnabled(true);
  page->setRememberAccount(true);
  EXPECT_FALSE(page->rememberAccount()) << "disabled while auto login is ticked";
  page->setAutoLoginEnabled(false);
  page->setRememberAccount(true);
  EXPECT_TRUE(page->rememberAccount());
  // Now remember holds the tick, so the same rule is checked from the other side.
  page->setAutoLoginEnabled(true);
  EXPECT_FALSE(page->autoLoginEnabled());
}

// The rows run on the same preferences and vault, so each page opens with what the row before it
// stored. The last row thus proves that leaving both boxes clear wipes the e-mail and password
// kept by the second.
TEST_F(LoginTest, SignInStoresTheEntriesTheBoxesAskFor) {
  struct Case {
    const char* name;
    bool autoLogin, remember;
    std::string email, password;
    bool storedAuto, storedRemember;
  };
  const Case cases[] = {
      {"auto login", true, false, "user@example.test", "secret1", true, false},
      {"remember me", false, true, "user@example.test", "secret1", false, true},
      {"neither", false, false, "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nav.calls.clear();
    panel.clearSavedToken();  // else the next page restores the session
    auto page = open();
    page->setEmail("user@example.test");
    page->setPassword("secret1");
    // Auto login has to be set first. The second row opens with it still ticked from the first,
    // and setRememberAccount(true) would be refused until it is cleared.
    page->setAutoLoginEnabled(c.autoLogin);
    page->setRememberAccount(c.remember);
    page->login();
    waitFor([&] { return !nav.calls.isEmpty(); });
    EXPECT_EQ(prefs.getBool(Preferences::kHasLoggedInBefore), true);
    EXPECT_EQ(prefs.getString(Preferences::kEmail), c.email);
    // value_or makes a missing entry and an empty one equal, as loadSavedCredentials() treats
    // them.
    EXPECT_EQ(common::secretVault().get(kPasswordSecret).value_or(""), c.password);
    EXPECT_FALSE(secretStore->entries().contains("email")) << "the e-mail is no secret";
    EXPECT_EQ(prefs.getBool(Preferences::kAutoLogin), c.storedAuto);
    EXPECT_EQ(prefs.getBool(Preferences::kRememberAccount), c.storedRemember);
  }
  // The password never goes to the preference file.
  EXPECT_FALSE(prefs.getString(kPasswordSecret));
}

// Follows a sign-in past the page itself: the token it left in the panel must be enough to fetch
// the user and the subscription.
TEST_F(LoginTest, SignInLandsHomeWithTheAccountInTheNotifiers) {
  auto page = open();
  page->setEmail("user@example.test");
  page->setPassword("secret1");
  page->setRememberAccount(true);
  page->login();
  waitFor([&] { return !nav.calls.isEmpty(); });
  EXPECT_EQ(nav.stack, QStringList{"/home"});
  EXPECT_EQ(hooks.calls, (QStringList{"updateTray", "showDashboard"}));
  EXPECT_EQ(panel.token(), "tok-7f3a");

  // What the home frame does once it is shown: the account records into the app's notifiers.
  auto& users = providers::userInfoProvider();
  auto& subs = providers::subscribeInfoProvider();
  // The subscription notifier fetches through the panel given here, while the user record is
  // fetched directly and set by hand.
  subs.setApi(&panel);
  auto info = await(panel.fetchUserInfo());
  ASSERT_TRUE(info) << info.error();
  users.setValue(*info);
  auto fetched = subs.fetchSubscribeInfo();
  waitFor([&] { return fetched.isFinished(); });
  ASSERT_TRUE(users.value());
  EXPECT_EQ(users.value()->email, "user@example.test");
  EXPECT_EQ(users.value()->balance, 1250);
  ASSERT_TRUE(subs.value());
  EXPECT_EQ(subs.value()->plan.name, "基础套餐");
  // The notifiers are not members of the fixture, so the panel pointer and both records are taken
  // out again before the test ends.
  subs.setApi(nullptr);
  subs.clearSubscribeInfo();
  users.clearUserInfo();
}

// The page is destroyed while its discovery is held. When the answer comes, the callback finds its
// QPointer null and returns without touching the page or navigating.
TEST_F(LoginTest, ALeftPageIsNotTouched) {
  discovery.hold = true;
  auto page = open();
  page.reset();
  discovery.release(true);
  testing::settle();
  EXPECT_TRUE(nav.calls.isEmpty());
}

// Walks through the outcomes in turn: configuration not loaded, no chat value, a value with no
// token part, and a complete one.
TEST_F(LoginTest, CustomerServiceShowsItsRefusalsAsSnackBars) {
  discovery.hold = true;
  auto page = open();
  EXPECT_FALSE(page->showCustomerService());
  page->customerServiceTap();
  EXPECT_EQ(notices.back(), "配置正在加载中，请稍后再试");
  discovery.release(true);
  testing::settle();
  EXPECT_FALSE(page->showCustomerService()) << "no chat value";
  page->customerServiceTap();
  EXPECT_EQ(notices.back(), "No found subscription");
  discovery.chat = "chatwoot://srv";
  // The button looks only for a non-empty value, so it appears even for one that the tap then
  // refuses as malformed.
  EXPECT_TRUE(page->showCustomerService());
  page->customerServiceTap();
  EXPECT_EQ(notices.back(), "Chatwoot配置格式错误");
  discovery.chat = "chatwoot://srv/a/b";
  page->customerServiceTap();
  ASSERT_EQ(hooks.chats.size(), 1u);
  EXPECT_EQ(hooks.chats[0].websiteToken, "a/b");
}

// Pushed, not replaced as on the way home, so the sign-in page stays underneath to return to.
TEST_F(LoginTest, RegisterAndResetArePushedOnTop) {
  auto page = open();
  page->navigateToRegister();
  page->navigateToResetPassword();
  EXPECT_EQ(nav.calls, (QStringList{"push /register", "push /reset_password"}));
}

}  // namespace
}  // namespace app::pages
