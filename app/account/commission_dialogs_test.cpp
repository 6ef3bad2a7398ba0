/*
 * Drives the two commission dialog controllers without any QML, against the fake panel. Each test
 * hands its dialog a page that has already loaded a commission of 1050 cents, sets the input and
 * calls confirm. The outcome is then read from the recorded notices, the requests the panel
 * received and the dialog's own state. Answers arrive asynchronously, so tests wait for done or
 * for submitting to end before they check anything.
 */
#include "app/account/commission_dialogs.h"

#include <QSignalSpy>

#include "app/account/account_fixture.h"

namespace app::account {
namespace {

class CommissionDialogsTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    setAccount({{"commission", 1050}});
    page = std::make_unique<AccountPageController>(accountServices());
    page->fetchData();
    waitFor([&] { return !page->loading(); });
    ASSERT_TRUE(page->hasData());
  }
  /// Waits until the page has loaded as often as `loads` asks in all.
  void waitForLoads(std::size_t loads) {
    // The load made in SetUp counts as the first, so one reload after a success means 2. The count
    // is compared for equality, and loading must have ended too, so that the page's values are
    // from the last answer.
    waitFor([&] { return requestsTo("/user/getSubscribe").size() == loads && !page->loading(); });
  }
  std::unique_ptr<AccountPageController> page;
};

TEST_F(CommissionDialogsTest, TransferChecksTheAmountBeforeSending) {
  TransferDialogController dialog;
  dialog.setPage(page.get());
  EXPECT_EQ(dialog.commissionLine(), "Current commission balance:¥10.50");
  struct Case {
    const char* typed;
    const char* notice;
  };
  // 11 is 1100 cents against a balance of 1050. The last value overflows when turned into cents:
  // times 100 it is 9223372036854775900, above the 64-bit maximum of 9223372036854775807, and it
  // is treated like input that is not a whole amount.
  for (const Case& c : {Case{"11", "Amount to transfer cannot be greater than the current commission balance"},
                        Case{"0", "Please input the amount"}, Case{"-1", "Please input the amount"},
                        Case{"1.5", "Please input the amount"}, Case{"", "Please input the amount"},
                        Case{"92233720368547759", "Please input the amount"}}) {
    notices.clear();
    dialog.setAmount(c.typed);
    dialog.confirm();
    EXPECT_EQ(notices, QStringList{c.notice}) << c.typed;
    EXPECT_FALSE(dialog.submitting()) << c.typed;
  }
  EXPECT_TRUE(requestsTo("/user/transfer").empty());
}

TEST_F(CommissionDialogsTest, TransferSendsCentsOnceAndReloadsThePage) {
  TransferDialogController dialog;
  dialog.setPage(page.get());
  QSignalSpy done(&dialog, &TransferDialogController::done);
  dialog.setAmount("10");
  dialog.confirm();
  EXPECT_TRUE(dialog.submitting());
  dialog.confirm();  // the button is off while one runs
  waitFor([&] { return !done.isEmpty(); });
  // done is emitted before the page starts its reload, so waiting for done alone would read the
  // old balance. 1050 less the 1000 sent leaves 50 cents, shown as ¥0.50.
  waitForLoads(2);
  const auto sent = requestsTo("/user/transfer");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], "transfer_amount=1000");
  EXPECT_EQ(notices, QStringList{"Transfer successful"});
  EXPECT_EQ(page->commissionText(), "¥0.50") << "the page loaded again";
}

TEST_F(CommissionDialogsTest, TransferRefusalsAndFailures) {
  TransferDialogController dialog;
  dialog.setPage(page.get());
  QSignalSpy done(&dialog, &TransferDialogController::done);
  dialog.setAmount("5");

  script("/api/v1/user/transfer", 200, {{"data", false}});
  dialog.confirm();
  waitFor([&] { return !dialog.submitting(); });
  EXPECT_EQ(notices, QStringList{"Transfer failed"});

  notices.clear();
  script("/api/v1/user/transfer", 400, {{"message", "推广佣金余额不足"}, {"data", nullptr}});
  // Calls the client directly to learn its error text for the scripted reply; the dialog's own
  // call then gets the same reply.
  const std::string why = await(panel.transferCommission(500)).error();
  dialog.confirm();
  waitFor([&] { return !dialog.submitting(); });
  EXPECT_EQ(notices, QStringList{"Transfer failed: " + QString::fromStdString(why)});
  EXPECT_TRUE(done.isEmpty());
  EXPECT_EQ(dialog.amount(), "5");
}

TEST_F(CommissionDialogsTest, WithdrawalSendsTheTrimmedAccount) {
  WithdrawDialogController dialog;
  dialog.setPage(page.get());
  dialog.setMethods({"3", "USDT"});
  EXPECT_EQ(dialog.method(), "3") << "the first method is selected";
  EXPECT_EQ(dialog.commissionLine(), "Current commission balance:¥10.50");

  dialog.setAccount("   ");
  dialog.confirm();
  EXPECT_EQ(dialog.errorText(), "Please input the collection account");
  dialog.setMethod("USDT");
  EXPECT_EQ(dialog.errorText(), "") << "choosing a method clears the error";
  // The account is still blank, so this brings the error back; otherwise the following edit would
  // have no error to clear.
  dialog.confirm();
  dialog.setAccount(" ");
  EXPECT_EQ(dialog.errorText(), "") << "an edit clears the error";
  EXPECT_TRUE(requestsTo("/user/ticket/withdraw").empty());

  QSignalSpy done(&dialog, &WithdrawDialogController::done);
  dialog.setMethod("3");
  dialog.setAccount("  alice@pay.example  ");
  // The spaces around the account are removed before sending, and the @ appears as %40 because the
  // body is form encoded.
  dialog.confirm();
  EXPECT_TRUE(dialog.submitting());
  waitFor([&] { return !done.isEmpty(); });
  waitForLoads(2);
  const auto sent = requestsTo("/user/ticket/withdraw");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], "withdraw_account=alice%40pay.example&withdraw_method=3");
  EXPECT_EQ(notices, QStringList{"The withdrawal application has been submitted, please wait for review"});
}

TEST_F(CommissionDialogsTest, WithdrawalRefusalsAndFailures) {
  WithdrawDialogController dialog;
  dialog.setPage(page.get());
  dialog.setMethods({"USDT"});
  dialog.setAccount("acct");

  script("/api/v1/user/ticket/withdraw", 200, {{"data", false}});
  dialog.confirm();
  waitFor([&] { return !dialog.submitting(); });
  EXPECT_EQ(notices, QStringList{"The withdrawal application failed"});

  notices.clear();
  script("/api/v1/user/ticket/withdraw", 400, {{"message", "提现账号不能为空"}, {"data", nullptr}});
  const std::string why = await(panel.submitWithdraw("acct", "USDT")).error();
  dialog.confirm();
  waitFor([&] { return !dialog.submitting(); });
  EXPECT_EQ(notices, QStringList{"The withdrawal application failed:" + QString::fromStdString(why)});
  // The typed account survives both failures, so the user can confirm again without retyping it.
  EXPECT_EQ(dialog.account(), "acct");
}

}  // namespace
}  // namespace app::account
