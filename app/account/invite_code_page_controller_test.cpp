/*
 * Runs the invite-code page against scripted or simulated panel replies and checks the figures,
 * the limit on codes, the spacing between creations, the clipboard and the error text. The page
 * gets its services from the fixture, so a test can move the clock, swap the remote configuration
 * and read notices and copied text.
 */
#include "app/account/invite_code_page_controller.h"

#include "app/account/account_fixture.h"

namespace app::account {
namespace {

class InviteCodePageTest : public AccountTest {
 protected:
  // Creation dates are shown in local time, so the zone is fixed to UTC before the page is made.
  void SetUp() override {
    AccountTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    page = std::make_unique<InviteCodePageController>(accountServices());
  }
  // fetchData() sets loading before it returns, so the wait cannot end on the state of an earlier
  // load.
  void load() {
    page->fetchData();
    waitFor([&] { return !page->loading(); });
  }
  std::unique_ptr<InviteCodePageController> page;
};

TEST_F(InviteCodePageTest, ShowsFiguresAndCodes) {
  // A new page reports loading although no fetch has been started yet.
  EXPECT_TRUE(page->loading());
  // The four figures are the invite count, the total and pending commission in cents, and the rate
  // in percent: 1200 becomes ¥12.00 and 5 becomes ¥0.05.
  script("/api/v1/user/invite/fetch", 200,
         {{"data", {{"codes", {{{"code", "Ab12Cd"}, {"created_at", 0}}, {{"code", "Zz"}, {"created_at", 1765900000}}}},
                    {"stat", {3, 1200, 5, 15}}}}});
  load();
  ASSERT_TRUE(page->hasData()) << page->errorText().toStdString();
  EXPECT_EQ(page->inviteCount(), "3");
  EXPECT_EQ(page->totalCommission(), "¥12.00");
  EXPECT_EQ(page->pendingCommission(), "¥0.05");
  EXPECT_EQ(page->commissionRate(), "15%");
  EXPECT_EQ(page->codes(), (QVariantList{QVariantMap{{"code", "Ab12Cd"}, {"created", "1970-01-01 00:00"}},
                                         QVariantMap{{"code", "Zz"}, {"created", "2025-12-16 15:46"}}}));
}

TEST_F(InviteCodePageTest, TheCreateButtonShowsBelowTenCodes) {
  struct Case {
    int codes;
    bool offered;
  };
  // 9 and 10 lie on either side of kMaxCodes; 11 shows that a list already past the limit is
  // handled as well.
  for (const Case& c : {Case{0, true}, Case{9, true}, Case{10, false}, Case{11, false}}) {
    setAccount({{"invites", c.codes}});
    load();
    EXPECT_EQ(page->codes().size(), c.codes);
    EXPECT_EQ(page->canCreate(), c.offered) << c.codes;
  }
}

TEST_F(InviteCodePageTest, ACreatePressWithinThreeSecondsSendsNothing) {
  load();
  page->createInviteCode();
  // The creation is followed by a reload, so the wait is for the longer list and not just for the
  // flag.
  waitFor([&] { return !page->loading() && page->codes().size() == 2; });
  EXPECT_EQ(notices, QStringList{"Invitation code created successfully"});
  // Two seconds after the accepted press. The refusal must not restart the spacing, or the press
  // one second later would be refused as well.
  wallClock += std::chrono::milliseconds(2000);
  page->createInviteCode();
  EXPECT_EQ(notices.last(), "Do not create invitation codes frequently");
  EXPECT_EQ(requestsTo("/user/invite/save").size(), 1u);
  // Three seconds after the accepted press a new request goes; the panel refuses this one.
  wallClock += std::chrono::milliseconds(1000);
  const std::string why = "创建邀请码失败: 已达到创建数量上限";  // the panel client's text
  page->createInviteCode();
  waitFor([&] { return !page->loading(); });
  EXPECT_EQ(requestsTo("/user/invite/save").size(), 2u);
  EXPECT_TRUE(page->hasError());
  EXPECT_EQ(page->errorText(), QString::fromStdString(why));
  EXPECT_EQ(notices.last(), "Failed to create invitation code: " + QString::fromStdString(why));
}

TEST_F(InviteCodePageTest, CopyPutsTheLinkOrTheCodeOnTheClipboard) {
  struct Case {
    const char* what;
    std::optional<std::string> link;  // none: no configuration
    // None means that the clipboard must not be touched.
    std::optional<QString> copied;
    QString notice;
  };
  const Case cases[] = {
      {"with a link", "https://panel.example.test/#/register?code=", "https://panel.example.test/#/register?code=Ab12Cd",
       "Invitation code copied to clipboard"},
      {"empty link", "", "Ab12Cd", "Invitation code copied to clipboard"},
      {"no configuration", std::nullopt, std::nullopt,
       "Failed to copy invitation code: Cannot get config, please try again later"},
  };
  for (const Case& c : cases) {
    if (c.link) {
      remote = baseConfig();
      remote->inviteLink = *c.link;
    } else {
      remote.reset();
    }
    // Cleared for each case; otherwise the last one, which copies nothing, would see the text of
    // the case before.
    copied.reset();
    notices.clear();
    page->copyInviteCode("Ab12Cd");
    EXPECT_EQ(copied, c.copied) << c.what;
    EXPECT_EQ(notices, QStringList{c.notice}) << c.what;
  }
}

TEST_F(InviteCodePageTest, AFailedFetchShowsThePanelsText) {
  // This reply has no "stat", which the panel client reports as an error.
  script("/api/v1/user/invite/fetch", 200, {{"data", {{"codes", Json::array()}}}});
  // The expected text is taken from the client itself, so the test checks that it is passed on and
  // not how it is worded.
  const std::string why = await(panel.fetchInviteCodes()).error();
  load();
  EXPECT_TRUE(page->hasError());
  EXPECT_EQ(page->errorText(), QString::fromStdString(why));
  // Without this, two empty texts would also count as equal.
  EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace app::account
