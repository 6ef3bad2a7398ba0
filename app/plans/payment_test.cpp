/*
 * Checks the payment helpers, the payment page controller and its dialog, with canned replies
 * instead of a server and a clock moved by hand. The plain helpers run over tables of inputs. The
 * page tests share a fixture whose hooks return what its reply fields hold at the moment of the
 * call, and record messages, opened addresses, log lines and submitted payments. A test sets a
 * reply, acts on the controller, calls settle so the answer arrives, then reads the records;
 * delays are stepped through with advance.
 */
#include <QBuffer>
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/common/scheduler.h"
#include "app/l10n/app_localizations.h"
#include "app/plans/payment_page.h"
#include "app/plans/payment_qr.h"
#include "app/plans/plans_fixture.h"
#include "app/testing/event_loop.h"

namespace app::plans {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::advance;
using testing::settle;

// The id is fixed at 1, which is why the page tests call selectMethod(1).
models::PaymentMethod method(std::optional<std::string> percent, std::optional<std::string> fixed) {
  models::PaymentMethod m;
  m.id = 1;
  m.name = "Card";
  m.handlingFeePercent = std::move(percent);
  m.handlingFeeFixed = std::move(fixed);
  return m;
}

class PaymentTest : public ::testing::Test {
 protected:
  // The expected texts are mostly English, so the locale is set before each test body runs. The
  // Chinese ones are expected as they stand under this locale too.
  PaymentTest() { l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt}); }
};

TEST_F(PaymentTest, FeesAndPrices) {
  struct Case {
    std::optional<std::string> percent, fixed;
    std::int64_t base, want;
    QString text;
  };
  // Amounts are in hundredths and round to the nearest: 2.5% of 999 is 24.975, giving 1024, and
  // 2.5% of 100 is 2.5, giving 103 before a fixed fee. A fixed fee of "1.5" is ignored because it
  // is no whole number, while "-5" lowers the amount. A percentage that is not a finite number
  // adds nothing, yet the text shows it as received. The text leaves out a plain "0" but keeps
  // "0.0".
  const std::vector<Case> cases = {
      {"0", std::nullopt, 1000, 1000, "Handling amount:Not available"},
      {"0.0", std::nullopt, 1000, 1000, "Handling amount:0.0%"},
      {std::nullopt, "150", 1000, 1150, "Handling amount:¥1.50"},
      {std::nullopt, "1.5", 1000, 1000, "Handling amount:Not available"},
      {"2.5", std::nullopt, 999, 1024, "Handling amount:2.5%"},
      {"2.5", "100", 100, 203, "Handling amount:2.5% + ¥1.00"},
      {"2.50", "0", 100, 103, "Handling amount:2.50%"},
      {"inf", std::nullopt, 100, 100, "Handling amount:inf%"},
      {"nan", std::nullopt, 100, 100, "Handling amount:nan%"},
      {"abc", "-5", 100, 95, "Handling amount:abc%"},
  };
  for (const auto& c : cases) {
    const auto m = method(c.percent, c.fixed);
    EXPECT_EQ(finalPayAmount(c.base, &m), c.want) << c.percent.value_or("-") << " " << c.fixed.value_or("-");
    EXPECT_EQ(handlingFeeText(m), c.text) << c.percent.value_or("-") << " " << c.fixed.value_or("-");
  }
  EXPECT_EQ(finalPayAmount(500, nullptr), 500);
  // The sign is not shown, so -300 reads as a positive price.
  EXPECT_EQ(paymentPrice(-300), "¥3.00");
  EXPECT_EQ(paymentPrice(950), "¥9.50");
  EXPECT_EQ(paymentPrice(std::nullopt), "Not available");

  models::OrderDetail zero;
  zero.discountAmount = 0;
  EXPECT_FALSE(showFinalAmount(950, 950, std::nullopt));
  EXPECT_FALSE(showFinalAmount(950, 950, models::OrderDetail{}));
  EXPECT_TRUE(showFinalAmount(950, 950, zero)) << "a present 0 counts";
  EXPECT_TRUE(showFinalAmount(1000, 950, std::nullopt));
}

TEST_F(PaymentTest, RepliesAndAddresses) {
  // A missing or unreadable type means an external address, and "0" as a string counts as the
  // number 0. Data of true turns a type 0 reply into a direct one, while missing data still gives
  // a QR reply with an empty string.
  const std::vector<std::tuple<const char*, PaymentReply::Kind, std::string>> cases = {
      {R"({"type": 1, "data": "success"})", PaymentReply::Direct, "success"},
      {R"({"type": 0, "data": true})", PaymentReply::Direct, "true"},
      {R"({"data": "https://pay.example.test/x"})", PaymentReply::External, "https://pay.example.test/x"},
      {R"({"type": "0", "data": "https://pay.example.test/qr"})", PaymentReply::Qr, "https://pay.example.test/qr"},
      {R"({"type": "abc", "data": "x"})", PaymentReply::External, "x"},
      {R"({"type": 0})", PaymentReply::Qr, ""},
  };
  for (const auto& [json, kind, data] : cases) {
    const auto r = readPaymentReply(Json::parse(json));
    EXPECT_EQ(r.kind, kind) << json;
    EXPECT_EQ(r.data, data) << json;
  }
  EXPECT_TRUE(paymentAddress("https://pay.example.test/a?b=1"));
  // The entries fail for different reasons: another scheme, no scheme, an empty host, a script and
  // an empty string.
  for (const char* bad : {"http://pay.example.test/a", "pay.example.test/a", "https:///a", "javascript:alert(1)", ""})
    EXPECT_FALSE(paymentAddress(bad)) << bad;
  // The path and query are cut off because the query can carry a token that must not reach the
  // log.
  EXPECT_EQ(addressForLog("https://pay.example.test/a?token=secret"), "https://pay.example.test");
}

TEST_F(PaymentTest, QrCodeReadsBack) {
  const QByteArray content = "https://pay.example.test/qr?order=2026121700002&sig=abc";
  const QImage image = paymentQrImage(content);
  ASSERT_FALSE(image.isNull());
  // Point (3, 3) lies inside the 8-point margin, so it is white whatever the content.
  EXPECT_EQ(image.pixelColor(3, 3), QColor(Qt::white)) << "the margin is white";
  QTemporaryDir dir;
  const QString path = QDir(dir.path()).filePath("qr.png");
  ASSERT_TRUE(image.save(path));
  QProcess zbar;
  // Needs the zbarimg program on the PATH; without it the wait fails and so does the test. The raw
  // option prints the content without a type prefix, and trimmed takes off the line end.
  zbar.start("zbarimg", {"--raw", "-q", path});
  ASSERT_TRUE(zbar.waitForFinished(10000));
  EXPECT_EQ(zbar.readAllStandardOutput().trimmed(), content);
  // The largest QR version holds 2331 bytes at level M, so 8000 bytes cannot be encoded.
  EXPECT_TRUE(paymentQrImage(QByteArray(8000, 'x')).isNull()) << "too long for any version";
}

class PaymentPageTest : public PaymentTest {
 protected:
  PaymentPageTest() {
    // The hooks capture the fixture and read the reply field when called, so a test can swap a
    // reply between two actions on the same page.
    h_.fetchOrderDetail = [this](const std::string&) { return ready(detailReply_); };
    h_.fetchPaymentMethods = [this](...) { return ready(methodsReply_); };
    h_.submitPayment = [this](const std::string& t, std::int64_t id) {
      sent_ << QString::fromStdString("pay " + t + " " + std::to_string(id));
      return ready(payReply_);
    };
    h_.checkOrderStatus = [this](const std::string&) { return ready(statusReply_); };
    h_.cancelOrder = [this](const std::string&) {
      sent_ << "cancel";
      return ready(cancelReply_);
    };
    h_.showMessage = [this](const QString& t, const QString& kind, int) { messages_ << t + "|" + kind; };
    h_.openUrl = [this](const QUrl& u) { opened_ << u.toString(); };
    h_.paymentSucceeded = [this] { ++successes_; };
    h_.log = [this](const std::string& l) { logs_ << QString::fromStdString(l); };
    h_.now = [this] { return clock_.now(); };
    h_.scheduler = &clock_;
    detail_.status = 0;
    detail_.totalAmount = 950;
    // This is a copy. A test that changes detail_ must assign it to detailReply_ again before it
    // opens a page.
    detailReply_ = detail_;
  }
  std::unique_ptr<PaymentPageController> open() {
    auto c = std::make_unique<PaymentPageController>(h_);
    c->setOrder({{"tradeNo", "T1"}, {"fullPrice", 1000}, {"payablePrice", 950}, {"couponCode", "SAVE10"}});
    // Lets the replies to the page's first fetches arrive, so callers get a page that is already
    // loaded.
    settle();
    return c;
  }
  common::ManualScheduler clock_;
  PaymentHooks h_;
  models::OrderDetail detail_;
  common::Result<models::OrderDetail> detailReply_ = models::OrderDetail{};
  common::Result<std::vector<models::PaymentMethod>> methodsReply_ = std::vector{method("2.5", std::nullopt)};
  common::Result<Json> payReply_ = Json{{"type", 0}, {"data", "https://pay.example.test/qr?sig=secret"}};
  common::Result<std::int64_t> statusReply_ = std::int64_t{3};
  common::Result<bool> cancelReply_ = true;
  QStringList sent_, messages_, opened_, logs_;
  int successes_ = 0;
};

TEST_F(PaymentPageTest, PaysByQrCodeInTheBrowserOrAtOnce) {
  auto c = open();
  EXPECT_FALSE(c->loading());
  EXPECT_FALSE(c->canPay());
  c->selectMethod(1);
  // The 2.5% fee on 950 is 23.75, which rounds to 24 and gives 974.
  EXPECT_EQ(c->amountToPay(), 974);
  EXPECT_EQ(c->payLabel(), "Pay now ¥9.74");
  QSignalSpy dialog(c.get(), &PaymentPageController::openDialog);
  c->submit();
  settle();
  ASSERT_EQ(dialog.size(), 1);
  EXPECT_EQ(dialog[0][0], "qr");
  EXPECT_TRUE(dialog[0][1].toString().startsWith("image://paymentqr/"));
  EXPECT_EQ(sent_, QStringList{"pay T1 1"});
  EXPECT_EQ(logs_, QStringList{"payment by QR code: https://pay.example.test"}) << "never the whole address";

  // Without a type the reply counts as external, so it gets as far as the https check, which
  // refuses it.
  payReply_ = Json{{"data", "http://pay.example.test/x"}};
  c->submit();
  settle();
  EXPECT_TRUE(opened_.isEmpty()) << "only https opens";
  EXPECT_EQ(messages_.back(), "Failed to open payment page: http://pay.example.test/x|error");
  payReply_ = Json{{"type", 2}, {"data", "https://pay.example.test/x"}};
  c->submit();
  settle();
  EXPECT_EQ(opened_, QStringList{"https://pay.example.test/x"});
  EXPECT_EQ(dialog.back()[0], "confirm");

  QSignalSpy home(c.get(), &PaymentPageController::popToHome);
  // A direct reply counts as paid at once: the success hook runs without another address being
  // opened, and only the return to the home page waits for the clock. Testing at 999 ms and again
  // 1 ms later pins that delay to exactly 1000 ms.
  payReply_ = Json{{"type", 1}, {"data", "success"}};
  c->submit();
  settle();
  EXPECT_EQ(successes_, 1);
  EXPECT_EQ(opened_.size(), 1);
  advance(clock_, 999ms);
  EXPECT_EQ(home.size(), 0);
  advance(clock_, 1ms);
  EXPECT_EQ(home.size(), 1);
  advance(clock_, 500ms);
  EXPECT_TRUE(messages_.back().startsWith("Buy successful"));

  // The message shown to the user loses the "Exception: " prefix, and loading must end after a
  // failure too.
  payReply_ = common::Result<Json>::error("Exception: 支付失败");
  c->submit();
  settle();
  EXPECT_EQ(messages_.back(), "Payment failed: 支付失败|error");
  EXPECT_FALSE(c->loading());
}

TEST_F(PaymentPageTest, ChangeOfPlanAsksFirst) {
  detail_.type = 3;
  detail_.surplusAmount = 5;
  detailReply_ = detail_;
  auto c = open();
  c->selectMethod(1);
  QSignalSpy ask(c.get(), &PaymentPageController::confirmChangePlan);
  // With this type and surplus, submit only asks. Nothing is sent until submitConfirmed, so the
  // record must still be empty here.
  c->submit();
  ASSERT_EQ(ask.size(), 1);
  EXPECT_TRUE(ask[0][0].toBool());
  EXPECT_TRUE(sent_.isEmpty());
  c->submitConfirmed();
  settle();
  EXPECT_EQ(sent_.size(), 1);
}

TEST_F(PaymentPageTest, BackAndCancel) {
  auto c = open();
  QSignalSpy ask(c.get(), &PaymentPageController::confirmCancel);
  QSignalSpy leave(c.get(), &PaymentPageController::leave);
  // False keeps the page open, and the question goes out as a signal instead. True, as checked
  // further down, lets the page close at once.
  EXPECT_FALSE(c->backRequested());
  EXPECT_EQ(ask.size(), 1);
  // The reply arrives but says the order was not canceled. The page must stay and show the error;
  // the same call with a true reply leaves.
  cancelReply_ = false;
  c->cancelSilently();
  settle();
  EXPECT_EQ(leave.size(), 0);
  EXPECT_EQ(messages_.back(), "Order cancel failed, please try again later|error");
  cancelReply_ = true;
  c->cancelSilently();
  settle();
  EXPECT_EQ(leave.size(), 1);

  for (int status : {2, 3}) {
    detail_.status = status;
    detailReply_ = detail_;
    // The page is a temporary that lives until the end of this statement, long enough for the call
    // on it.
    EXPECT_TRUE(open()->backRequested()) << status;
  }
  detailReply_ = common::Result<models::OrderDetail>::error("gone");
  auto failed = open();
  EXPECT_FALSE(failed->errorText().isEmpty());
  EXPECT_TRUE(failed->backRequested()) << "the error view closes without asking";

  // The dialog's cancel closes the page 300 ms later.
  detailReply_ = detail_;
  // cancelReply_ is still true from above, so the cancel succeeds and only the delay is under
  // test.
  auto d = open();
  QSignalSpy gone(d.get(), &PaymentPageController::leave);
  d->cancelFromDialog();
  settle();
  advance(clock_, 299ms);
  EXPECT_EQ(gone.size(), 0);
  advance(clock_, 1ms);
  EXPECT_EQ(gone.size(), 1);
}

TEST_F(PaymentPageTest, OrderRowsAndRefresh) {
  detail_.discountAmount = 0;
  detailReply_ = detail_;
  auto c = open();
  QStringList keys;
  for (const auto& r : c->infoRows()) keys << r.toMap()["key"].toString();
  // The whole list is compared, so a separate row for the zero discount set above would fail here.
  EXPECT_EQ(keys, (QStringList{"tradeNo", "couponCode", "originalPrice", "amountToPay", "status"}));
  EXPECT_EQ(c->infoRows()[2].toMap()["role"], "strike");

  methodsReply_ = std::vector<models::PaymentMethod>{};
  c->refresh();
  settle();
  EXPECT_EQ(c->methods().size(), 1) << "an empty list keeps the methods shown";
  EXPECT_EQ(messages_.filter("No payment method").size(), 1);
  EXPECT_EQ(messages_.back(), "刷新成功|success");
  advance(clock_, 1000ms);
  // One second after the first refresh another is still refused. The refusal comes without settle,
  // because no fetch is started, and its message has an empty kind, hence the bare bar at the end.
  c->refresh();
  EXPECT_EQ(messages_.back(), "请稍候 0 秒后再刷新|");
}

TEST_F(PaymentPageTest, DialogReactsToEachStatus) {
  struct Case {
    bool qr;
    bool paidButton;
    std::int64_t status;
    bool closes;
    bool asks;
    QString message;  // the last message bar, or the dialog's own line after "@"
  };
  // After the paid button, statuses 1, 2 and 3 close the dialog and the others leave it open with
  // a message. After the other button, 3 closes it, while 0 and 2 lead to the cancel question.
  // Status 0 with the paid button appears twice because the QR dialog uses the message bar and the
  // confirm dialog its own line.
  const std::vector<Case> cases = {
      {true, true, 0, false, false, "Order to be paid|"},
      {false, true, 0, false, false, "@Order to be paid"},
      {true, true, 1, true, false, ""},
      {true, true, 3, true, false, ""},
      {true, true, 2, true, false, "Order canceled|"},
      {true, true, 4, false, false, "Order deduction|"},
      {true, true, -1, false, false, "Order status updated|"},
      {true, true, 9, false, false, "Order status updated|"},
      {true, false, 2, false, true, ""},
      {true, false, 0, false, true, ""},
      {true, false, 3, true, false, ""},
  };
  for (const auto& c : cases) {
    auto page = open();
    // The records belong to the fixture and outlast one round of the loop, so each case starts by
    // clearing what it checks.
    messages_.clear();
    successes_ = 0;
    statusReply_ = c.status;
    PaymentDialogController dialog;
    dialog.setPage(page.get());
    dialog.setQrMode(c.qr);
    QSignalSpy closed(&dialog, &PaymentDialogController::closeRequested);
    QSignalSpy asked(&dialog, &PaymentDialogController::askCancel);
    c.paidButton ? dialog.confirmPaid() : dialog.thinkAgain();
    settle();
    const std::string what = std::to_string(c.status) + (c.qr ? " qr" : " confirm") + (c.paidButton ? " paid" : " again");
    EXPECT_FALSE(dialog.checking()) << what;
    EXPECT_EQ(closed.size(), c.closes ? 1 : 0) << what;
    EXPECT_EQ(asked.size(), c.asks ? 1 : 0) << what;
    // Only 1 and 3 count as paid. Status 2 closes the dialog as well, so closing alone does not
    // prove success.
    EXPECT_EQ(successes_, c.status == 1 || c.status == 3 ? 1 : 0) << what;
    // An "@" also demands that the message bar stayed empty. An empty expected message checks
    // nothing here.
    if (c.message.startsWith("@")) {
      EXPECT_EQ(dialog.statusMessage(), c.message.mid(1)) << what;
      EXPECT_TRUE(messages_.isEmpty()) << what;
    } else if (!c.message.isEmpty()) {
      // For an empty list the index is -1 and value returns an empty string, so a missing message
      // fails the comparison instead of reading out of range.
      EXPECT_EQ(messages_.value(messages_.size() - 1), c.message) << what;
    }
  }

  // A QR content no version holds: the dialog opens with no image.
  auto page = open();
  page->selectMethod(1);
  // The reply itself is a valid QR reply; only drawing it is impossible. The dialog must open all
  // the same, with an empty image address.
  payReply_ = Json{{"type", 0}, {"data", std::string(8000, 'x')}};
  QSignalSpy dialogs(page.get(), &PaymentPageController::openDialog);
  page->submit();
  settle();
  ASSERT_EQ(dialogs.size(), 1);
  EXPECT_EQ(dialogs[0][1].toString(), "");
}

}  // namespace
}  // namespace app::plans
