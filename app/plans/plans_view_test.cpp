// The plans pages drawn: the plans page's three tabs wide and narrow, and
// the plan detail page with a coupon and the reset card. With
// QUARN_SCREENSHOT_DIR set, each picture is saved there as plans-<name>.png.
#include <QDesktopServices>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QPromise>
#include <QQuickItem>
#include <QTest>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/common/future.h"
#include "app/common/scheduler.h"
#include "app/plans/orders_list.h"
#include "app/plans/payment_page.h"
#include "app/widgets/wait_until.h"
#include "app/plans/plan_detail_page.h"
#include "app/plans/plans.h"
#include "app/plans/plans_fixture.h"
#include "app/plans/plans_page.h"
#include "app/widgets/qml_fixture.h"

namespace app::plans {
namespace {

using Json = nlohmann::ordered_json;

// Each test fills a hooks struct with ready futures, installs it or hands it to a controller,
// builds the page with create(), sizes it with show(), and lets it settle before checking or
// picturing it. The scheduler is a fixture member because the hooks hold its address, so it
// outlives the controllers that tests keep as locals.
class PlansViewTest : public widgets::SchemedQmlFixture {
 protected:
  // The plan types have to be registered before a test calls create(), whose QML imports
  // Quarn.Plans. Engine warnings become test failures here, since a broken binding would otherwise
  // only print a line and leave the test green.
  void SetUp() override {
    SchemedQmlFixture::SetUp();
    registerPlans(engine);
    QObject::connect(&engine, &QQmlEngine::warnings, [](const QList<QQmlError>& ws) {
      for (const QQmlError& w : ws) ADD_FAILURE() << w.toString().toStdString();
    });
  }
  // The window is grabbed and checked even when nothing is saved, so a page that can't render
  // fails in an ordinary run too. QImage::save makes no directories, so the one named in the
  // variable has to exist already.
  void shoot(const char* name) {
    const QImage image = window->grabWindow();
    EXPECT_FALSE(image.isNull());
    const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
      EXPECT_TRUE(image.save(QDir(dir).filePath(QString("plans-%1.png").arg(name))));
    }
  }
  // Searches the QObject children at any depth by objectName and never matches root itself. The
  // result is null when nothing of that name exists or it is no QQuickItem, so a caller that isn't
  // sure of the item has to test it first.
  QQuickItem* find(QObject* root, const char* name) { return root->findChild<QQuickItem*>(name); }
  common::QtScheduler scheduler;
};

// Each record fills a different mix of prices: month and year, one-time only, reset only, and
// quarter with one-time. The content also differs, being a feature list, HTML or absent.
std::vector<models::Plan> samplePlans() {
  // In a raw literal the backslashes reach the JSON parser, so the first plan's content is a
  // string that itself holds JSON, not a nested array. The second plan's content is HTML in the
  // same field.
  const char* plans[] = {
      R"({"id": 1, "name": "Basic", "transfer_enable": 100, "device_limit": 3, "month_price": 1990, "year_price": 19900,
          "content": "[{\"feature\": \"All regions\", \"support\": true}, {\"feature\": \"Streaming\"}]"})",
      R"({"id": 2, "name": "Traffic pack", "transfer_enable": 50, "onetime_price": 2500,
          "content": "<p>Valid for <strong>one year</strong>, see <a href=\"https://example.test/pack\">terms</a></p>"})",
      R"({"id": 3, "name": "Reset", "reset_price": 500})",
      R"({"id": 4, "name": "Pro", "transfer_enable": 500, "device_limit": 8, "quarter_price": 5970, "onetime_price": 9900})",
  };
  std::vector<models::Plan> out;
  // The parse result is dereferenced unchecked, so every sample has to be a record that
  // models::Plan::fromJson accepts.
  for (const char* p : plans) out.push_back(*models::Plan::fromJson(Json::parse(p)));
  return out;
}

TEST_F(PlansViewTest, PlansPageTabsWideAndNarrow) {
  PlansHooks h;
  // The future is already finished when the page asks for it, so no server is needed and the plans
  // arrive without a real delay.
  h.fetchPlans = [] { return ready(common::Result<std::vector<models::Plan>>(samplePlans())); };
  h.fetchPlanDetail = [](std::int64_t) { return ready(common::Result<models::PlanDetail>(models::PlanDetail{})); };
  h.scheduler = &scheduler;
  PlansPageController model(h);
  auto root = create(R"(
    import QtQuick
    import Quarn.Plans
    PlansPage { anchors.fill: parent })");
  ASSERT_TRUE(root);
  // The cast to QObject* makes the variant hold the pointer type that a QML object property takes;
  // a variant of the controller's own pointer type would depend on that type being known to the
  // meta-type system.
  root->setProperty("model", QVariant::fromValue(static_cast<QObject*>(&model)));
  QMetaObject::invokeMethod(&model, "fetchPlans");
  // The same page is resized for the second round, not built again, so the narrow pictures also
  // show that a live page lays itself out anew.
  for (const auto& [width, tag] : std::vector<std::pair<int, const char*>>{{1000, "wide"}, {480, "narrow"}}) {
    show(qobject_cast<QQuickItem*>(root.get()), width, 720);
    for (int tab = 0; tab < 3; ++tab) {
      model.setCurrentTab(tab);
      // Changing the tab may start motion, so the picture waits until the window is still;
      // grabbing at once could catch the page between two tabs.
      EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
      settle();
      shoot(QString("tab%1-%2").arg(tab).arg(tag).toUtf8().constData());
    }
    // Going back to the first tab gives the next width the same starting point, and leaves the
    // visibility checks after the loop looking at tab 0.
    model.setCurrentTab(0);
    EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
  }
  EXPECT_TRUE(find(root.get(), "plansTabs")->isVisible());
  EXPECT_FALSE(find(root.get(), "plansNone")->isVisible());
}

// A plan's HTML description as drawn on its card, compact (13 px) and wide
// (14 px): the muted colour, lines 1.2 high, 2 px under a paragraph, lists
// 2 px above and below with 1 px under an item, strong text bold in the
// primary colour, links in the primary colour underlined; a tap on a link
// hands its address to the desktop's opener (here a recording one).
TEST_F(PlansViewTest, HtmlPlanContentIsDrawnInItsStylesAndLinksOpenOutside) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Kit
    import Quarn.Plans
    Item {
      anchors.fill: parent
      property alias card: card
      property var opened: []
      // Stands in for the desktop's opener of web addresses.
      function open(address: url) { opened = opened.concat([address.toString()]) }
      PlanCard { id: card; width: 460; height: 318; colors: Kit.colors }
    })");
  ASSERT_TRUE(root);
  // URL handlers are registered for the whole process, not for this window. The handler is
  // therefore removed at the end of the test, as later tests would otherwise share it.
  QDesktopServices::setUrlHandler("https", root.get(), "open");
  QObject* card = root->property("card").value<QObject*>();
  ASSERT_TRUE(card);
  show(qobject_cast<QQuickItem*>(root.get()), 480, 340);
  QQuickItem* html = find(root.get(), "planHtml");
  ASSERT_TRUE(html);
  const QVariantMap colors = card->property("colors").toMap();
  const QColor primary = colors.value("primary").value<QColor>(), muted = colors.value("onSurfaceVariant").value<QColor>();
  // Replaces the whole plan map, lets the layout catch up and returns the height of the laid-out
  // text. Each call discards the content before it, so a height has to be kept in a variable to be
  // compared later.
  const auto showContent = [&](const QString& content) {
    card->setProperty("plan", QVariantMap{{"id", 7}, {"name", "Pack"}, {"contentKind", "html"}, {"html", content}});
    settle();
    return html->property("contentHeight").toDouble();
  };
  // The most inked pixel of the text's first line, and how much of one row
  // under it is drawn in the primary colour (an underline).
  const auto distance = [](QColor a, QColor b) {
    // The sum of the three channel differences, from 0 for equal colours to 765 for black against
    // white. The limit of 60 used below leaves room for antialiasing, for example 20 off in each
    // channel is just too far.
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
  };
  // The share in underlined runs from 0 to 1 and belongs to the best single row, not to the text
  // as a whole.
  struct Ink {
    QColor colour;
    double underlined = 0;
  };
  const auto inkOf = [&](const QString& content) {
    showContent(content);
    const QImage shot = window->grabWindow();
    // The area comes from the content's size, not the item's, so empty space beside the text is
    // left out. Scene coordinates are used directly as pixel positions in the grab, which holds
    // while one scene unit is one pixel.
    const QRect area = html->mapRectToScene(QRectF(0, 0, html->property("contentWidth").toDouble(),
                                                   html->property("contentHeight").toDouble()))
                           .toAlignedRect();
    // The background is sampled 20 px to the right of the text at mid-height, so the content has
    // to be short enough to leave bare card there. Eight letters are.
    const QColor ground = shot.pixelColor(area.right() + 20, area.center().y());
    // Starting from the background colour gives a distance of 0, so the first pixel that differs
    // at all replaces it, and an empty drawing reports the background itself.
    Ink ink{ground};
    // The bounds start crossed over, so that the first inked pixel sets both. If none is found
    // they stay crossed, the row loop below has nothing to count, and the share remains 0.
    int left = area.right(), right = area.left();
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) {
        const QColor c = shot.pixelColor(x, y);
        // Antialiased edges are blends of text and background, so the pixel farthest from the
        // background is the one closest to the text's true colour.
        if (distance(c, ground) > distance(ink.colour, ground)) ink.colour = c;
        if (distance(c, ground) > 60) left = std::min(left, x), right = std::max(right, x);
      }
    // An underline is a row drawn almost without gaps, while a row through the letters is broken
    // by the spaces between strokes. Taking the fullest row finds the line without knowing its
    // height: 95 primary pixels in a span of 100 give 0.95.
    for (int y = area.top(); y <= area.bottom(); ++y) {
      int drawn = 0;
      for (int x = left; x <= right; ++x) drawn += distance(shot.pixelColor(x, y), primary) < 60;
      // The divisor is held at 1 or more because crossed bounds would make the span zero or
      // negative.
      ink.underlined = std::max(ink.underlined, double(drawn) / std::max(1, right - left + 1));
    }
    return ink;
  };
  for (const bool compact : {true, false}) {
    SCOPED_TRACE(compact ? "compact" : "wide");
    card->setProperty("compact", compact);
    // One measured line is the unit for the heights below, so the checks don't depend on the
    // metrics of the font that the machine happens to have.
    const double line = showContent("line");
    EXPECT_EQ(html->property("font").value<QFont>().pixelSize(), compact ? 13 : 14);
    EXPECT_EQ(html->property("lineHeight").toDouble(), 1.2);
    EXPECT_NEAR(showContent("a<br>b<br>c"), 3 * line, 1.5) << "lines as high as one";
    // Only the gap between the two paragraphs is counted. A further 2 px after the last one would
    // make 2 lines + 4 and miss the tolerance of 1.5.
    EXPECT_NEAR(showContent("<p>a</p><p>b</p>"), 2 * line + 2, 1.5) << "2 under a paragraph";
    const double list = showContent("<ul><li>a</li><li>b</li></ul>");
    // The upper limit is the full sum, 2 above, 2 below and 1 under each of two items, which is 6.
    // The lower one asks only for a single item gap, so margins dropped at the edges of the text
    // still pass.
    EXPECT_GE(list, 2 * line + 1) << "1 under an item";
    EXPECT_LE(list, 2 * line + 6) << "2 above and below the list, 1 under each item";
    const Ink plain = inkOf("WWWWWWWW");
    EXPECT_LT(distance(plain.colour, muted), 60) << plain.colour.name().toStdString() << " for " << muted.name().toStdString();
    const Ink strong = inkOf("<strong>WWWWWWWW</strong>");
    EXPECT_LT(distance(strong.colour, primary), 60) << strong.colour.name().toStdString();
    const Ink link = inkOf("<a href=\"https://example.test/terms\">WWWWWWWW</a>");
    EXPECT_LT(distance(link.colour, primary), 60) << link.colour.name().toStdString() << " for "
                                                  << primary.name().toStdString();
    EXPECT_GT(link.underlined, 0.9) << "the link underlined";
    // Strong text and links share the primary colour, so colour alone can't tell them apart; the
    // share of the fullest row does, below 0.5 here against above 0.9 for a link.
    EXPECT_LT(strong.underlined, 0.5) << "strong text is not underlined";
    shoot(compact ? "plan-html-link-compact" : "plan-html-link-wide");
  }
  card->setProperty("compact", false);
  showContent("<p>Valid for <strong>one year</strong>, see <a href=\"https://example.test/terms\">terms</a>.</p>"
              "<ul><li>all regions</li><li>streaming</li></ul><p>Renews <b>monthly</b>.</p>");
  shoot("plan-html-styles");
  // A tap on the link opens its address outside the app.
  showContent("<a href=\"https://example.test/terms\">terms and conditions</a>");
  // The link is now the whole content and starts at the left edge, so a point 20 px in and halfway
  // down falls on its letters.
  const QPointF onLink = html->mapToScene(QPointF(20, html->property("contentHeight").toDouble() / 2));
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, onLink.toPoint());
  settle();
  // Comparing the whole list also catches a tap that opens the address twice.
  EXPECT_EQ(root->property("opened").toStringList(), QStringList{"https://example.test/terms"});
  QDesktopServices::unsetUrlHandler("https");
}

// A panel that sells 2,000 plans: the wide page builds the cards in view
// and a row or two beyond, not every card of each tab.
TEST_F(PlansViewTest, TwoThousandPlansWideBuildOnlyTheCardsNearTheView) {
  std::vector<models::Plan> many;
  // All the plans have a month price and no other, so they crowd into the same tabs and put the
  // full load on a single list.
  for (int i = 0; i < 2000; ++i)
    many.push_back(*models::Plan::fromJson(Json{{"id", i + 1}, {"name", "Plan " + std::to_string(i)}, {"month_price", 1500}}));
  PlansHooks h;
  h.fetchPlans = [many] { return ready(common::Result<std::vector<models::Plan>>(many)); };
  h.fetchPlanDetail = [](std::int64_t) { return ready(common::Result<models::PlanDetail>(models::PlanDetail{})); };
  h.scheduler = &scheduler;
  PlansPageController model(h);
  auto root = create(R"(
    import QtQuick
    import Quarn.Plans
    PlansPage { anchors.fill: parent })");
  ASSERT_TRUE(root);
  root->setProperty("model", QVariant::fromValue(static_cast<QObject*>(&model)));
  QMetaObject::invokeMethod(&model, "fetchPlans");
  show(qobject_cast<QQuickItem*>(root.get()), 1000, 720);
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
  settle();
  int cards = 0;
  // Follows the visual tree, where a view's delegates hang as child items, and counts one planBuy
  // for each card built. It is a std::function because the lambda has to call itself.
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    cards += i->objectName() == "planBuy";
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(window->contentItem());
  // Without this check a page that failed to show any card would pass the upper limit below.
  EXPECT_GT(cards, 0);
  EXPECT_LT(cards, 100) << "cards built for a page that shows four";
}

TEST_F(PlansViewTest, PlanDetailWithCouponAndResetCard) {
  PlanDetailHooks h;
  h.checkCoupon = [](const std::string&, std::int64_t) {
    return ready(common::Result<Json>(Json{{"code", "SAVE10"}, {"name", "Winter sale"}, {"type", 2}, {"value", 20}}));
  };
  h.createOrder = [](std::int64_t, const std::string&, const std::optional<std::string>&) {
    return ready(common::Result<std::string>(std::string("1")));
  };
  models::SubscribeInfo info;
  info.plan.id = 1;
  // The expiry is in seconds and the clock below in milliseconds: 4,000,000,000 s against
  // 1,800,000,000 s, so the subscription is far from expired. With 90 of 100 used, the account is
  // also one with little traffic left.
  info.expiredAt = 4'000'000'000;
  info.transferEnable = 100;
  info.u = 90;
  h.subscribeInfo = [info] { return std::optional(info); };
  h.fetchSubscribeInfo = [] {
    return readyVoid();
  };
  h.showMessage = [](const QString&, const QString&, int) {};
  h.now = [] { return std::chrono::milliseconds(1'800'000'000'000); };
  h.scheduler = &scheduler;
  // Installed before create(), because the page brings its own controller, which the test only
  // reads back afterwards, and that controller takes its hooks from here.
  installPlanDetailHooks(h);
  models::PlanDetail plan;
  plan.id = 1;
  plan.name = "Basic";
  plan.transferEnable = 100;
  plan.renew = 1;
  plan.monthPrice = 1990;
  plan.quarterPrice = 2997;
  plan.yearPrice = 19900;
  plan.resetPrice = 500;
  auto root = create(R"(
    import QtQuick
    import Quarn.Plans
    PlanDetailPage { anchors.fill: parent })");
  ASSERT_TRUE(root);
  root->setProperty("plan", planDetailMap(plan));
  show(qobject_cast<QQuickItem*>(root.get()), 1000, 900);
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
  settle();
  auto* ctl = root->property("controller").value<PlanDetailController*>();
  ASSERT_TRUE(ctl);
  // Four price fields were filled above, month, quarter, year and reset, and each gives one
  // option. The month price is the one chosen at the start.
  EXPECT_EQ(ctl->options().size(), 4);
  EXPECT_EQ(ctl->selectedType(), "month_price");
  ctl->setCouponText("SAVE10");
  ctl->checkCoupon();
  settle();
  EXPECT_TRUE(find(root.get(), "couponBox")->isVisible());
  shoot("detail-coupon-wide");
  // The reset option is chosen before the page is narrowed, so the picture shows the reset card in
  // the narrow layout with the coupon step already behind it.
  ctl->select("reset_price");
  show(qobject_cast<QQuickItem*>(root.get()), 480, 1000);
  settle();
  shoot("detail-reset-narrow");
}

TEST_F(PlansViewTest, PaymentPageAndQrDialog) {
  const std::string qr = "https://pay.example.test/qr?order=2026121700002";
  PaymentHooks h;
  h.fetchOrderDetail = [](const std::string&) {
    models::OrderDetail d;
    d.totalAmount = 900;
    d.discountAmount = 100;
    d.handlingAmount = 20;
    return ready(common::Result<models::OrderDetail>(d));
  };
  h.fetchPaymentMethods = [] {
    std::vector<models::PaymentMethod> list(2);
    list[0].id = 1;
    list[0].name = "Card";
    // The fees are strings in the record, a percentage and a fixed amount in cents. The second
    // method has neither, so the expected label below can only come from this one.
    list[0].handlingFeePercent = "2.5";
    list[0].handlingFeeFixed = "150";
    list[1].id = 2;
    list[1].name = "Wallet";
    return ready(common::Result<std::vector<models::PaymentMethod>>(list));
  };
  h.submitPayment = [qr](const std::string&, std::int64_t) {
    return ready(common::Result<Json>(Json{{"type", 0}, {"data", qr}}));
  };
  // The status stays 0 for as long as the test runs, so the QR dialog isn't closed by a change of
  // status while it is pictured.
  h.checkOrderStatus = [](const std::string&) { return ready(common::Result<std::int64_t>(std::int64_t{0})); };
  h.cancelOrder = [](const std::string&) { return ready(common::Result<bool>(true)); };
  h.showMessage = [](const QString&, const QString&, int) {};
  h.openUrl = [](const QUrl&) {};
  h.paymentSucceeded = [] {};
  h.log = [](const std::string&) {};
  h.now = [] { return std::chrono::milliseconds(0); };
  h.scheduler = &scheduler;
  installPaymentHooks(h);
  auto root = create(R"(
    import QtQuick
    import Quarn.Plans
    PaymentPage { anchors.fill: parent; tradeNo: "2026121700002"; couponCode: "SAVE10"; fullPrice: 1000; payablePrice: 900 })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 600, 900);
  auto* ctl = root->property("controller").value<PaymentPageController*>();
  ASSERT_TRUE(ctl);
  settle();
  ctl->selectMethod(1);
  settle();
  // 2.5 % of 900 is 22.5, and with the fixed 150 the fee is 172.5; 900 + 172.5 is 1072.5 cents,
  // shown rounded as 10.73. The 1 given to selectMethod is therefore the method's id, as the entry
  // at index 1 has no fee.
  EXPECT_EQ(ctl->payLabel(), "Pay now ¥10.73");
  shoot("payment-fees");

  ctl->submit();
  // The image may not exist until the payment has been submitted, so the condition looks it up
  // again on each try and accepts null as not yet there.
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] {
    QQuickItem* qr = find(root.get(), "qrImage");
    return qr && qr->isVisible();
  }));
  settle();
  QQuickItem* image = find(root.get(), "qrImage");
  ASSERT_TRUE(image && image->isVisible());
  const QImage shot = window->grabWindow();
  shoot("payment-qr");
  const QPointF at = image->mapToScene(QPointF(0, 0));
  // The crop leaves the decoder nothing but the code as it was really drawn on screen, so its
  // size, contrast and margins are tested along with its content.
  const QImage code = shot.copy(QRect(at.toPoint(), image->size().toSize()));
  QTemporaryDir dir;
  const QString path = QDir(dir.path()).filePath("qr.png");
  ASSERT_TRUE(code.save(path));
  QProcess zbar;
  // The zbarimg program has to be installed, as a start that fails makes waitForFinished return
  // false and ends the test. --raw prints the bare payload without the symbol type before it, and
  // -q drops the summary.
  zbar.start("zbarimg", {"--raw", "-q", path});
  ASSERT_TRUE(zbar.waitForFinished(10000));
  EXPECT_EQ(zbar.readAllStandardOutput().trimmed().toStdString(), qr);

  // "Think again" asks whether to cancel.
  auto* dialog = root->findChild<PaymentDialogController*>();
  ASSERT_TRUE(dialog);
  dialog->thinkAgain();
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
  settle();
  shoot("payment-cancel-question");
}

TEST_F(PlansViewTest, OrdersSheet) {
  OrdersHooks h;
  h.fetchOrders = [] {
    std::vector<models::Order> list;
    // The orders have three different statuses, and the last has an empty period and no plan, so
    // the sheet is also drawn from a record with those parts missing.
    for (const char* o : {R"({"trade_no": "2026121700001", "status": 0, "period": "month_price", "total_amount": 1990,
                             "created_at": 1765900000, "plan": {"id": 1, "name": "Basic"}})",
                          R"({"trade_no": "2026121700002", "status": 3, "period": "year_price", "total_amount": 19900,
                             "created_at": 1765800000, "paid_at": 1765800100, "plan": {"id": 1, "name": "Basic"}})",
                          R"({"trade_no": "2026121700003", "status": 2, "period": "", "total_amount": 500, "created_at": 1765700000})"})
      list.push_back(*models::Order::fromJson(Json::parse(o)));
    return ready(common::Result<std::vector<models::Order>>(list));
  };
  h.cancelOrder = [](const std::string&) { return ready(common::Result<bool>(true)); };
  h.setClipboard = [](const QString&) {};
  h.showMessage = [](const QString&, int) {};
  h.scheduler = &scheduler;
  installOrdersHooks(h);
  auto root = create(R"(
    import QtQuick
    import Quarn.Plans
    OrdersSheet { anchors.fill: parent })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 360, 640);
  settle();
  EXPECT_TRUE(find(root.get(), "ordersView")->isVisible());
  shoot("orders-sheet");
}

}  // namespace
}  // namespace app::plans

namespace app::plans {
namespace {

// The payment dialog's cancel question: its box and text stay inside the
// dialog, wrapping at a narrow and a wide window.
TEST_F(PlansViewTest, TheCancelQuestionWrapsInsideTheDialog) {
  // The page is built afresh for each width, so the dialog opens at that size and isn't merely
  // resized while open.
  for (int width : {380, 800}) {
    SCOPED_TRACE(width);
    auto root = create(R"(
      import QtQuick
      import Quarn.Plans
      Item {
        anchors.fill: parent
        ConfirmDialog {
          objectName: "dialog"
          title: "Cancel the order"
          text: "Are you sure you want to cancel this order? Once it is cancelled the price and the coupon you chose are given up and a new order has to be placed."
          confirmText: "Yes"
          cancelText: "No"
        }
      })");
    ASSERT_TRUE(root);
    show(qobject_cast<QQuickItem*>(root.get()), width, 700);
    QObject* dialog = root->findChild<QObject*>("dialog");
    ASSERT_TRUE(dialog);
    QMetaObject::invokeMethod(dialog, "open");
    // A popup reports opened only once its enter transition is over, so the geometry below isn't
    // read in the middle of the animation.
    EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return dialog->property("opened").toBool(); }));
    settle();
    QQuickItem* box = find(dialog, "confirmBox");
    QQuickItem* text = find(dialog, "confirmText");
    auto* content = dialog->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(box && text && content);
    // The rectangles are all mapped to the scene, because the items sit at different depths and
    // their own coordinates can't be compared.
    const QRectF area = content->mapRectToScene(QRectF(0, 0, content->width(), content->height()));
    const QRectF boxRect = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
    EXPECT_LE(boxRect.right(), area.right() + 0.5);
    EXPECT_LE(text->mapRectToScene(QRectF(0, 0, text->width(), 1)).right(), boxRect.right());
    // A text cut off on a single line would also stay within the box, so the width checks need
    // this one to prove that it wraps.
    EXPECT_GT(text->property("lineCount").toInt(), 1) << "wraps";
    shoot(width == 380 ? "cancel-question-380" : "cancel-question-800");
  }
}

}  // namespace
}  // namespace app::plans
