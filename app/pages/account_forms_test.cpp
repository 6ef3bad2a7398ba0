/*
 * Checks the invite-code and e-mail helpers as plain functions, then drives the registration,
 * reset and change-password controllers against a fake panel. A page test scripts the panel's
 * reply, fills fields, submits, and waits for the event loop to deliver the answer before it reads
 * errors, navigator calls, notices and stored entries. A reply must be scripted before the call
 * that asks for it. Countdown and clipboard delays run on a clock the tests advance by hand, so
 * exact boundaries can be checked.
 */
#include "app/pages/account_forms.h"

#include "app/pages/page_fixture.h"

namespace app::pages {
namespace {

using namespace std::chrono_literals;
using common::Preferences;

TEST(InviteCodeFormTest, CopiedTexts) {
  struct Case {
    QString text;
    std::optional<QString> code;
  };
  // A link gives its decoded code parameter, whether it stands in the plain query or behind the
  // '#', and '+' turns into a blank. Other text counts as a code only with 4 to 32 letters,
  // digits, '-' or '_': "abc" is one short, eight times "Q-_9" is exactly 32 and passes, and one
  // more "x" fails.
  const Case cases[] = {
      {"https://panel.example.test/#/register?code=Ab12", QString("Ab12")},
      {"https://panel.example.test/#/register?x=1&code=a%20b+c", QString("a b c")},
      {"https://panel.example.test/register?code=XY_9-z", QString("XY_9-z")},
      {"https://panel.example.test/register?code=", std::nullopt},
      {"https://panel.example.test/#/register?code=", std::nullopt},
      {"abcd", QString("abcd")},
      {"Q-_9Q-_9Q-_9Q-_9Q-_9Q-_9Q-_9Q-_9", QString("Q-_9Q-_9Q-_9Q-_9Q-_9Q-_9Q-_9Q-_9")},
      {"abc", std::nullopt},
      {"Q-_9Q-_9Q-_9Q-_9Q-_9Q-_9Q-_9Q-_9x", std::nullopt},
      {"ab.cd", std::nullopt},
      {"ab cd", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(extractInviteCode(c.text), c.code);
  }
}

TEST(RegisterEmailTest, PatternWithoutSuffixesAndAtCountWithThem) {
  // The validators return localized text, so English is loaded before the literals are compared.
  l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  EXPECT_EQ(validateRegisterEmail("", false), "Please input email");
  EXPECT_EQ(validateRegisterEmail("a@b.cd", false), "");
  EXPECT_EQ(validateRegisterEmail("a@b", false), "Please enter a valid email address");
  // With suffixes the domain comes from the selection, so only the '@' signs are counted: none or
  // one passes, two fail, and nothing before the '@' counts as no address.
  EXPECT_EQ(validateRegisterEmail("name", true), "");
  EXPECT_EQ(validateRegisterEmail("name@", true), "");
  EXPECT_EQ(validateRegisterEmail("a@b@c", true), "Email format is incorrect");
  EXPECT_EQ(validateRegisterEmail("@x", true), "Please input email");
}

class RegisterTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    panel.setBaseUrl(fake.apiBase());
  }
  // Returns once the configuration request has ended, well or badly, so tests can read the form's
  // shape at once. Replies for that request must be scripted before this call. The pointer lets a
  // test destroy the page midway.
  std::unique_ptr<RegisterPageController> open() {
    auto page = std::make_unique<RegisterPageController>(services());
    page->start();
    waitFor([&] { return !page->loadingConfig(); });
    return page;
  }
};

TEST_F(RegisterTest, GuestConfigurationShapesTheForm) {
  struct Case {
    const char* name;
    Json data;
    bool verify, invite;
    QStringList suffixes;
  };
  // Only the number 1 turns a flag on; the text "1" and true leave it off. Empty and null suffixes
  // are dropped, and "example.test" gains the '@' that "@mail.example.test" already has.
  const Case cases[] = {
      {"the number 1", {{"is_email_verify", 1}, {"is_invite_force", 1}}, true, true, {}},
      {"the text 1 and true", {{"is_email_verify", "1"}, {"is_invite_force", true}}, false, false, {}},
      {"suffixes", {{"email_whitelist_suffix", {"example.test", "", nullptr, "@mail.example.test"}}}, false, false,
       {"@example.test", "@mail.example.test"}},
      {"suffix list not a list", {{"email_whitelist_suffix", "example.test"}}, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script("/api/v1/guest/comm/config", 200, {{"data", c.data}});
    auto page = open();
    EXPECT_EQ(page->verificationRequired(), c.verify);
    EXPECT_EQ(page->inviteRequired(), c.invite);
    EXPECT_EQ(page->suffixes(), c.suffixes);
    // value(0) of an empty list is an empty string, so a form without suffixes must have an empty
    // selection.
    EXPECT_EQ(page->selectedSuffix(), c.suffixes.value(0));
    EXPECT_FALSE(page->hasError());
  }
  // A failed fetch must still end the loading, or open() would wait in vain; the flags then stay
  // off.
  script("/api/v1/guest/comm/config", 500, {{"message", "down"}});
  auto page = open();
  EXPECT_EQ(page->errorMessage(), "获取配置失败，请稍后重试");
  EXPECT_FALSE(page->verificationRequired());
}

TEST_F(RegisterTest, TheSuffixComposesTheEmail) {
  auto page = open();  // the fake's suffixes: @example.test, @mail.example.test
  ASSERT_EQ(page->suffixes().size(), 2);
  // The leading blank and the typed domain are dropped, and "alice" is joined to the first suffix,
  // which is selected from the start.
  page->setEmailField(" alice@elsewhere.test");
  EXPECT_EQ(page->email(), "alice@example.test");
  page->selectSuffix("@mail.example.test");
  EXPECT_EQ(page->email(), "alice@mail.example.test");
}

TEST_F(RegisterTest, ClipboardInviteFillsAfterHalfASecond) {
  clipboard = "  https://panel.example.test/#/register?code=Zq77  ";
  auto page = open();
  EXPECT_EQ(page->inviteCode(), "");
  // 499 ms is the last moment before the fill and 1 ms more reaches 500 ms, which pins the delay
  // from both sides.
  testing::advance(clock, 499ms);
  EXPECT_EQ(page->inviteCode(), "");
  testing::advance(clock, 1ms);
  EXPECT_EQ(page->inviteCode(), "Zq77");
  EXPECT_EQ(notices.back(), "Invite code auto-filled: Zq77");
}

TEST_F(RegisterTest, SendCountsDownFromSixtyAndLocksSixtyOneSeconds) {
  auto page = open();
  page->sendEmailCode();
  EXPECT_EQ(page->errorMessage(), "Please input email") << "no request without an address";
  page->setEmailField("bob");
  page->sendEmailCode();
  EXPECT_FALSE(page->canSend()) << "busy";
  // The countdown begins only when the panel has answered; until then the button is held by the
  // running request.
  waitFor([&] { return page->countingDown(); });
  EXPECT_EQ(page->sendLabel(), "60Seconds");
  EXPECT_EQ(notices.back(), "Email code sent successfully, please check your email");
  // The label falls by one each second: 59 after 1 s, 0 after 60 s. The zero is shown for a full
  // second, so the button is freed at 61 s.
  testing::advance(clock, 1s);
  EXPECT_EQ(page->sendLabel(), "59Seconds");
  testing::advance(clock, 59s);
  EXPECT_EQ(page->sendLabel(), "0Seconds");
  EXPECT_FALSE(page->canSend());
  testing::advance(clock, 1s);
  EXPECT_TRUE(page->canSend()) << "enabled again 61 s after the request";
  EXPECT_EQ(page->sendLabel(), "Send");
  const QStringList paths = panelPaths();
  // The first attempt, without an address, must not have reached the panel, so exactly one request
  // is counted.
  EXPECT_EQ(paths.count("/api/v1/passport/comm/sendEmailVerify"), 1);

  page->sendEmailCode();
  waitFor([&] { return page->countingDown(); });
  // The page goes away while its countdown runs. No tick may touch it or schedule another, so the
  // clock ends with nothing pending.
  page.reset();
  testing::advance(clock, 2s);  // a left page's countdown ends silently
  EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(RegisterTest, FieldRulesOnSubmit) {
  script("/api/v1/guest/comm/config", 200, {{"data", {{"is_email_verify", 1}, {"is_invite_force", 1}}}});
  auto page = open();
  page->setEmailField("new@example.test");
  // Seven characters, one below the minimum. The three failing fields report together, so checking
  // does not stop at the first.
  page->setPassword("1234567");
  page->submit();
  EXPECT_EQ(page->passwordError(), "Password must be at least 8 characters");
  EXPECT_EQ(page->inviteError(), "Please input the invitation code");
  EXPECT_EQ(page->codeError(), "Please input the email code");
  EXPECT_EQ(page->emailError(), "");
  EXPECT_FALSE(page->busy());
  page->setPassword("12345678");
  page->submit();
  EXPECT_EQ(page->passwordError(), "");
  EXPECT_TRUE(panelPaths().filter("register").isEmpty()) << "nothing sent while a field fails";
}

TEST_F(RegisterTest, RegistrationRemembersTheAccountAndSignsIn) {
  script("/api/v1/guest/comm/config", 200, {{"data", {{"is_email_verify", 0}}}});
  auto page = open();
  page->setEmailField("new@example.test");
  page->setPassword("a-long-pass");
  // The new account signs in with the canned account's reply.
  script("/api/v1/passport/auth/login", 200, {{"data", {{"auth_data", "tok-new"}}}});
  // Registration and sign-in are two requests in a row; waiting for the navigator call covers
  // both.
  page->submit();
  waitFor([&] { return !nav.calls.isEmpty(); });
  EXPECT_EQ(nav.calls, QStringList{"replaceAll /home"});
  EXPECT_EQ(prefs.getString(Preferences::kEmail), "new@example.test");
  EXPECT_EQ(common::secretVault().get(kPasswordSecret), "a-long-pass");
  EXPECT_EQ(prefs.getBool(Preferences::kAutoLogin), false);
  EXPECT_EQ(prefs.getBool(Preferences::kRememberAccount), true);
  EXPECT_FALSE(prefs.getBool(Preferences::kHasLoggedInBefore)) << "not written by the registration";
  EXPECT_EQ(panel.token(), "tok-new");
  auto r = await(control.get(fake.url("/_requests")));
  bool sawEmptyCode = false;
  // The body is form text, so ending in "email_code=" means that the field is sent last and has no
  // value.
  for (const auto& q : Json::parse(r->body.toStdString()))
    if (q["path"] == "/api/v1/passport/auth/register") sawEmptyCode = QString::fromStdString(q["body"]).endsWith("email_code=");
  EXPECT_TRUE(sawEmptyCode) << "no verification: an empty code";
}

TEST_F(RegisterTest, FailuresShowInTheErrorBox) {
  script("/api/v1/guest/comm/config", 200, {{"data", Json::object()}});
  auto page = open();
  page->setEmailField("user@example.test");
  page->setPassword("12345678");
  // No reply is scripted for the registration, so the refusal is the fake panel's own.
  page->submit();
  waitFor([&] { return !page->busy(); });
  EXPECT_EQ(page->errorMessage(), "注册失败: 邮箱已被注册");
  // The getter returns an optional, so this checks that no entry exists, not that it is empty.
  EXPECT_FALSE(prefs.getString(Preferences::kEmail)) << "nothing stored";

  // Registered, but the sign-in fails: the entries are stored and the user stays.
  page->setEmailField("other@example.test");
  // The "Exception: " in the panel's message must be gone from the text shown.
  script("/api/v1/passport/auth/login", 400, {{"message", "Exception: 登录太频繁"}, {"data", nullptr}});
  page->submit();
  waitFor([&] { return !page->busy(); });
  EXPECT_EQ(page->errorMessage(), "登录太频繁");
  EXPECT_EQ(prefs.getString(Preferences::kEmail), "other@example.test");
  EXPECT_TRUE(nav.calls.isEmpty());
}

class ResetTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    panel.setBaseUrl(fake.apiBase());
  }
};

TEST_F(ResetTest, FieldsCheckOnlyEmptiness) {
  ResetPasswordPageController page(services());
  page.submit();
  EXPECT_EQ(page.emailError(), "Please enter a valid email address");
  EXPECT_EQ(page.codeError(), "Please input the email code");
  EXPECT_EQ(page.passwordError(), "New password");
  // An address without '@' and a one-character password get through, because the form only rejects
  // empty fields.
  page.setEmail("no-at-sign");
  page.setEmailCode("000000");
  page.setNewPassword("x");
  page.submit();
  EXPECT_EQ(page.emailError(), "");
  EXPECT_EQ(page.passwordError(), "") << "a one-character password passes the form";
  waitFor([&] { return !page.busy(); });
  EXPECT_EQ(page.errorMessage(), "重置密码失败: 邮箱验证码有误") << "the panel decides";
}

TEST_F(ResetTest, ASuccessfulResetPopsWithTheMessage) {
  // Two pages on the stack give the pop somewhere to return to.
  nav.stack = {"/", "/reset_password"};
  ResetPasswordPageController page(services());
  // A missing address here is reported in the error box, while submit() puts the same text beside
  // the field.
  page.sendEmailCode();
  EXPECT_EQ(page.errorMessage(), "Please enter a valid email address");
  page.setEmail("user@example.test");
  page.sendEmailCode();
  waitFor([&] { return page.countingDown(); });
  page.setEmailCode("123456");
  page.setNewPassword("another1");
  page.submit();
  waitFor([&] { return !nav.calls.isEmpty(); });
  EXPECT_EQ(nav.calls, QStringList{"pop"});
  EXPECT_EQ(nav.stack, QStringList{"/"});
  EXPECT_EQ(notices.back(), "Password reset successfully, please login again");
}

class ChangeTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    panel.setBaseUrl(fake.apiBase());
    // Signing in gives the client a session to lose. A failed assertion in SetUp keeps the test
    // body from running.
    ASSERT_TRUE(await(panel.login("user@example.test", "secret1")));
  }
  /// The panel's answer to a password change.
  void changeAnswer(int status, const Json& body) { script("/api/v1/user/changePassword", status, body); }
};

TEST_F(ChangeTest, FieldRules) {
  ChangePasswordPageController page(services());
  page.submit();
  EXPECT_EQ(page.currentError(), "Please input the current password");
  EXPECT_EQ(page.newError(), "Please input the new password");
  EXPECT_EQ(page.confirmError(), "Confirm new password");
  page.setCurrentPassword("   ");
  // Five characters are one below the minimum, and the trailing blank in the confirmation makes it
  // differ, so the comparison does not trim.
  page.setNewPassword("12345");
  page.setConfirmPassword("12345 ");
  page.submit();
  EXPECT_EQ(page.currentError(), "") << "blanks pass and are sent as typed";
  EXPECT_EQ(page.newError(), "Password length cannot be less than 6");
  EXPECT_EQ(page.confirmError(), "Two input passwords do not match");
  page.setNewPassword("123456");
  page.setConfirmPassword("123456");
  changeAnswer(400, {{"message", "旧密码有误"}, {"data", nullptr}});
  page.submit();
  EXPECT_EQ(page.newError(), "");
  // The reply can only arrive through the event loop, so the page is still loading right after
  // submit().
  EXPECT_TRUE(page.loading());
  waitFor([&] { return !page.loading(); });
  EXPECT_EQ(notices.back(), "修改密码失败: 旧密码有误");
  EXPECT_EQ(page.newPassword(), "123456") << "the fields keep their contents";
  EXPECT_TRUE(nav.calls.isEmpty());
}

TEST_F(ChangeTest, ASuccessSignsOutAndEmptiesTheRememberedAccount) {
  storeEntries(true, false, "user@example.test", "secret1", true);
  // Only the profile "data" may be deleted; "other" is there to show that the rest are left alone.
  hooks.profiles = {"data", "other"};
  nav.stack = {"/home", "/change_password"};
  ChangePasswordPageController page(services());
  page.setCurrentPassword("secret1");
  page.setNewPassword("secret2");
  page.setConfirmPassword("secret2");
  changeAnswer(200, {{"data", true}});
  page.submit();
  waitFor([&] { return !nav.calls.isEmpty(); });
  EXPECT_EQ(notices.front(), "Password changed successfully, please log in again");
  EXPECT_EQ(hooks.calls, (QStringList{"deleteProfile data", "updateTray"}));
  EXPECT_EQ(nav.calls, QStringList{"replaceAll /"});
  // Replacing the whole stack leaves no signed-in page to go back to.
  EXPECT_EQ(nav.stack, QStringList{"/"});
  EXPECT_FALSE(panel.token());
  EXPECT_FALSE(secretStore->entries().contains("auth_token"));
  EXPECT_EQ(prefs.getBool(Preferences::kAutoLogin), false);
  EXPECT_EQ(prefs.getString(Preferences::kEmail), "");
  // The fallback "?" tells a missing entry from an emptied one: the password entry must still
  // exist and be empty.
  EXPECT_EQ(common::secretVault().get(kPasswordSecret).value_or("?"), "");
  EXPECT_EQ(prefs.getBool(Preferences::kRememberAccount), false) << "left as it was";
  const QStringList paths = panelPaths();
  EXPECT_TRUE(paths.contains("/api/v1/user/changePassword"));
}

}  // namespace
}  // namespace app::pages
