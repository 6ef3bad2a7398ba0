/*
 * Drives the gift-card box together with a real account page and checks when it shows, which
 * endpoint gets the code, and what a success or a refusal leaves behind. The helpers set the
 * remote configuration and wait for the reply; the tests then look at the recorded requests, the
 * notices and the payment-success signal.
 */
#include "app/account/gift_card_box.h"

#include <QSignalSpy>

#include "app/account/account_fixture.h"
#include "app/providers/payment_success.h"

namespace app::account {
namespace {

class GiftCardBoxTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    page = std::make_unique<AccountPageController>(accountServices());
    box.setPage(page.get());
  }
  // None stands for no configuration at all, which differs from a configuration with 0. The page
  // is refreshed afterwards because the box takes its visibility from it.
  void useExchange(std::optional<std::int64_t> exchange) {
    if (exchange) {
      remote = baseConfig();
      remote->exchange = *exchange;
    } else {
      remote.reset();
    }
    page->refreshSupport();
  }
  // Returns once the redemption itself is over; a page reload it started may still be running.
  void redeem(const QString& code) {
    box.setCode(code);
    box.redeem();
    waitFor([&] { return !box.redeeming(); });
  }
  std::unique_ptr<AccountPageController> page;
  GiftCardBoxController box;
};

TEST_F(GiftCardBoxTest, ShownOnlyForANonZeroExchange) {
  struct Case {
    std::optional<std::int64_t> exchange;
    bool shown;
  };
  // 3 is included to show that visibility depends on the value being non-zero, not on its being a
  // known one.
  for (const Case& c : {Case{std::nullopt, false}, Case{0, false}, Case{1, true}, Case{2, true}, Case{3, true}}) {
    useExchange(c.exchange);
    EXPECT_EQ(box.shown(), c.shown) << c.exchange.value_or(-1);
  }
}

TEST_F(GiftCardBoxTest, TheExchangeValuePicksTheEndpoint) {
  struct Case {
    std::int64_t exchange;
    const char* path;
    const char* field;
  };
  for (const Case& c : {Case{1, "/user/redeemgiftcard", "giftcard"}, Case{3, "/user/redeemgiftcard", "giftcard"},
                        Case{2, "/user/gift-card/redeem", "code"}}) {
    // Values 1 and 3 share a path, so the count of one request for each case needs a fresh start.
    post("/_reset", {});
    useExchange(c.exchange);
    // The blanks around the code must not reach the request body.
    redeem("  CODE-9 ");
    const auto sent = requestsTo(c.path);
    ASSERT_EQ(sent.size(), 1u) << c.exchange;
    EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()), (Json{{c.field, "CODE-9"}})) << c.exchange;
  }
}

TEST_F(GiftCardBoxTest, BlanksSendNothing) {
  useExchange(1);
  box.setCode("   ");
  box.redeem();
  // Holds right after the call, because a blank code returns before redeeming_ is set.
  EXPECT_FALSE(box.redeeming());
  EXPECT_EQ(notices, QStringList{"Please input the gift card code"});
  EXPECT_TRUE(requestsTo("/user/redeemgiftcard").empty());
}

TEST_F(GiftCardBoxTest, ASuccessEmptiesTheFieldReloadsAndFlipsOnce) {
  useExchange(2);
  // The notifier is shared, so the spy is attached before the redemption and counts from there.
  QSignalSpy flips(&providers::paymentSuccessNotifierProvider(), &providers::PaymentSuccessNotifier::changed);
  redeem("GIFT-2");
  EXPECT_EQ(notices, QStringList{"Redeem gift card successfully"});
  EXPECT_EQ(box.code(), "");
  EXPECT_EQ(flips.size(), 1);
  // The reload has its own loading state, which redeem() does not wait for.
  waitFor([&] { return !page->loading(); });
  EXPECT_TRUE(page->hasData()) << "the page loaded";
}

TEST_F(GiftCardBoxTest, ARefusedCodeKeepsTheText) {
  // Spans both cases: neither refusal may raise the signal.
  QSignalSpy flips(&providers::paymentSuccessNotifierProvider(), &providers::PaymentSuccessNotifier::changed);
  struct Case {
    std::int64_t exchange;
    const char* message;
  };
  for (const Case& c : {Case{1, "礼品卡无效"}, Case{2, "礼品卡已使用"}}) {
    useExchange(c.exchange);
    notices.clear();
    redeem("USED-1");
    EXPECT_EQ(notices, QStringList{QStringLiteral("兑换礼品卡失败: ") + QString::fromUtf8(c.message)}) << c.exchange;
    EXPECT_EQ(box.code(), "USED-1");
  }
  EXPECT_EQ(flips.size(), 0);
}

}  // namespace
}  // namespace app::account
