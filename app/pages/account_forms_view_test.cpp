#include "app/pages/account_forms.h"
#include "app/pages/page_view_fixture.h"

namespace app::pages {
namespace {

class FormsViewTest : public PageViewTest {
 protected:
  void SetUp() override {
    PageViewTest::SetUp();
    panel.setBaseUrl(fake.apiBase());
  }
};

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
  change->setNewPassword("12345");
  change->submit();
  settle();
  shoot("change-password-450-dark");
  view().setThemeMode(0);
}

}  // namespace
}  // namespace app::pages
