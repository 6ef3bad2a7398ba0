#include "app/pages/account_forms.h"
#include "app/pages/page_view_fixture.h"

#include <cmath>
#include <functional>

namespace app::pages {
namespace {

class FormsViewTest : public PageViewTest {
 protected:
  void SetUp() override {
    PageViewTest::SetUp();
    panel.setBaseUrl(fake.apiBase());
  }
};

// The forms stand on whole pixels at every window height: their buttons'
// shadows, drawn through a layer, break up (a notch above the button, a
// bite out of its lower edge) on half a pixel.
TEST_F(FormsViewTest, TheFormsButtonsStandOnWholePixels) {
  struct Case {
    const char* page;
    const char* button;
    int width;
  };
  const Case cases[] = {
      {"LoginPage.qml", "signInButton", 420},
      {"LoginPage.qml", "signInButton", 1000},
      {"RegisterPage.qml", "registerButton", 480},
      {"ResetPasswordPage.qml", "resetButton", 480},
  };
  for (const Case& c : cases) {
    for (const int height : {800, 801}) {
      SCOPED_TRACE(std::string(c.page) + " " + std::to_string(c.width) + "x" + std::to_string(height));
      ASSERT_TRUE(showPage(c.page, c.width, height));
      QQuickItem* button = find(c.button);
      ASSERT_TRUE(button);
      const double y = button->mapToScene(QPointF(0, 0)).y();
      EXPECT_EQ(y, std::round(y));
    }
  }
}

TEST_F(FormsViewTest, RegistrationShowsTheCodeFieldAndSuffixesItIsAskedFor) {
  // The fake's guest configuration asks for a code and offers two suffixes.
  QQuickItem* page = showPage("RegisterPage.qml", 480, 900);
  ASSERT_TRUE(page);
  auto* ctl = page->property("controller").value<RegisterPageController*>();
  ASSERT_TRUE(ctl);
  waitFor([&] { return !ctl->loadingConfig(); });
  settle();
  EXPECT_TRUE(shown(find("codeField")));
  EXPECT_TRUE(shown(find("suffixBox")));
  EXPECT_DOUBLE_EQ(find("formCard")->width(), 400);
  ctl->submit();
  settle();
  shoot("register-480-errors");

  script("/api/v1/guest/comm/config", 200, {{"data", {{"is_email_verify", "1"}}}});
  page = showPage("RegisterPage.qml", 300, 900);
  ctl = page->property("controller").value<RegisterPageController*>();
  waitFor([&] { return !ctl->loadingConfig(); });
  settle();
  EXPECT_FALSE(shown(find("codeField"))) << "the text \"1\" asks for no code";
  EXPECT_FALSE(shown(find("suffixBox")));
  EXPECT_DOUBLE_EQ(find("formCard")->width(), 270);
}

TEST_F(FormsViewTest, SuffixEyeAndInviteSnackBar) {
  script("/api/v1/guest/comm/config", 200,
         {{"data", {{"email_whitelist_suffix", {"example.test", "a-rather-long-suffix.example.test"}}}}});
  clipboard = "https://panel.example.test/#/register?code=Zq77";
  QQuickItem* page = showPage("RegisterPage.qml", 480, 900);
  ASSERT_TRUE(page);
  auto* ctl = page->property("controller").value<RegisterPageController*>();
  waitFor([&] { return !ctl->loadingConfig(); });
  settle();
  // The suffix shows whole; one too long for the box ends in an ellipsis.
  QQuickItem* box = find("suffixBox");
  ASSERT_TRUE(shown(box));
  auto* shownText = box->property("contentItem").value<QQuickItem*>();
  ASSERT_TRUE(shownText);
  EXPECT_EQ(shownText->property("text").toString(), "@example.test");
  EXPECT_FALSE(shownText->property("truncated").toBool());
  EXPECT_EQ(shownText->property("elide").toInt(), Qt::ElideRight);

  // The eye of the password: struck out (a drawn line) while the password shows.
  QQuickItem* strike = find("passwordField")->findChild<QQuickItem*>("eyeStrike");
  ASSERT_TRUE(strike);
  EXPECT_FALSE(strike->isVisible());
  ctl->toggleObscurePassword();
  settle();
  EXPECT_TRUE(strike->isVisible());

  // The invite code from the clipboard: a green snack bar on the page for 2 s, no app notice.
  const std::size_t before = notices.size();
  testing::advance(clock, std::chrono::milliseconds(500));
  settle();
  QQuickItem* snack = find("successSnackBar");
  ASSERT_TRUE(snack);
  EXPECT_TRUE(snack->isVisible());
  EXPECT_EQ(snack->property("color").value<QColor>(), QColor("#4CAF50"));
  EXPECT_EQ(find("successSnackText")->property("text").toString(), "Invite code auto-filled: Zq77");
  EXPECT_EQ(notices.size(), before);
  shoot("register-480-snack");
  QTest::qWait(2100);
  EXPECT_FALSE(snack->isVisible());
}

TEST_F(FormsViewTest, ResetAndChangePasswordPages) {
  QQuickItem* page = showPage("ResetPasswordPage.qml", 480, 800);
  ASSERT_TRUE(page);
  auto* reset = page->property("controller").value<ResetPasswordPageController*>();
  ASSERT_TRUE(reset);
  reset->setEmail("user@example.test");
  reset->sendEmailCode();
  waitFor([&] { return reset->countingDown(); });
  settle();
  EXPECT_EQ(find("sendButton")->property("text").toString(), "60Seconds");
  EXPECT_FALSE(find("sendButton")->isEnabled());
  shoot("reset-480-countdown");

  view().setThemeMode(2);
  page = showPage("ChangePasswordPage.qml", 450, 760);
  ASSERT_TRUE(page);
  auto* change = page->property("controller").value<ChangePasswordPageController*>();
  ASSERT_TRUE(change);
  // Here the eye is struck out while the password is hidden, open once it shows.
  // The fields are made by a repeater: looked up along the items.
  std::function<QQuickItem*(QQuickItem*, const QString&)> item = [&](QQuickItem* in, const QString& name) {
    if (in->objectName() == name) return in;
    for (QQuickItem* child : in->childItems())
      if (QQuickItem* found = item(child, name)) return found;
    return static_cast<QQuickItem*>(nullptr);
  };
  for (const char* name : {"currentField", "newField", "confirmField"}) {
    SCOPED_TRACE(name);
    QQuickItem* field = item(page, name);
    ASSERT_TRUE(field);
    QQuickItem* eye = item(field, "eyeButton");
    QQuickItem* strike = item(field, "eyeStrike");
    ASSERT_TRUE(eye && strike);
    EXPECT_TRUE(strike->isVisible());
    QMetaObject::invokeMethod(eye, "clicked");
    settle();
    EXPECT_FALSE(strike->isVisible());
    EXPECT_EQ(field->property("input").value<QQuickItem*>()->property("echoMode").toInt(), 0);  // shown
  }
  change->setNewPassword("12345");
  change->submit();
  settle();
  shoot("change-password-450-dark");
  view().setThemeMode(0);
}

}  // namespace
}  // namespace app::pages
