// The plans pages drawn: the plans page's three tabs wide and narrow, and
// the plan detail page with a coupon and the reset card. With
// QUARN_SCREENSHOT_DIR set, each picture is saved there as plans-<name>.png.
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

class PlansViewTest : public widgets::SchemedQmlFixture {
 protected:
  void SetUp() override {
    SchemedQmlFixture::SetUp();
    registerPlans(engine);
    QObject::connect(&engine, &QQmlEngine::warnings, [](const QList<QQmlError>& ws) {
      for (const QQmlError& w : ws) ADD_FAILURE() << w.toString().toStdString();
    });
  }
  void shoot(const char* name) {
    const QImage image = window->grabWindow();
    EXPECT_FALSE(image.isNull());
    const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
      EXPECT_TRUE(image.save(QDir(dir).filePath(QString("plans-%1.png").arg(name))));
    }
  }
  QQuickItem* find(QObject* root, const char* name) { return root->findChild<QQuickItem*>(name); }
  common::QtScheduler scheduler;
};

std::vector<models::Plan> samplePlans() {
  const char* plans[] = {
      R"({"id": 1, "name": "Basic", "transfer_enable": 100, "device_limit": 3, "month_price": 1990, "year_price": 19900,
          "content": "[{\"feature\": \"All regions\", \"support\": true}, {\"feature\": \"Streaming\"}]"})",
      R"({"id": 2, "name": "Traffic pack", "transfer_enable": 50, "onetime_price": 2500,
          "content": "<p>Valid for <strong>one year</strong>, see <a href=\"https://example.test/pack\">terms</a></p>"})",
      R"({"id": 3, "name": "Reset", "reset_price": 500})",
      R"({"id": 4, "name": "Pro", "transfer_enable": 500, "device_limit": 8, "quarter_price": 5970, "onetime_price": 9900})",
  };
  std::vector<models::Plan> out;
  for (const char* p : plans) out.push_back(*models::Plan::fromJson(Json::parse(p)));
  return out;
}

TEST_F(PlansViewTest, PlansPageTabsWideAndNarrow) {
  PlansHooks h;
  h.fetchPlans = [] { return ready(common::Result<std::vector<models::Plan>>(samplePlans())); };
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
  for (const auto& [width, tag] : std::vector<std::pair<int, const char*>>{{1000, "wide"}, {480, "narrow"}}) {
    show(qobject_cast<QQuickItem*>(root.get()), width, 720);
    for (int tab = 0; tab < 3; ++tab) {
      model.setCurrentTab(tab);
      EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
      settle();
      shoot(QString("tab%1-%2").arg(tab).arg(tag).toUtf8().constData());
    }
    model.setCurrentTab(0);
    EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
  }
  EXPECT_TRUE(find(root.get(), "plansTabs")->isVisible());
  EXPECT_FALSE(find(root.get(), "plansNone")->isVisible());
}

// A panel that sells 2,000 plans: the wide page builds the cards in view
// and a row or two beyond, not every card of each tab.
TEST_F(PlansViewTest, TwoThousandPlansWideBuildOnlyTheCardsNearTheView) {
  std::vector<models::Plan> many;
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
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    cards += i->objectName() == "planBuy";
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(window->contentItem());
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
  EXPECT_EQ(ctl->options().size(), 4);
  EXPECT_EQ(ctl->selectedType(), "month_price");
  ctl->setCouponText("SAVE10");
  ctl->checkCoupon();
  settle();
  EXPECT_TRUE(find(root.get(), "couponBox")->isVisible());
  shoot("detail-coupon-wide");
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
    list[0].handlingFeePercent = "2.5";
    list[0].handlingFeeFixed = "150";
    list[1].id = 2;
    list[1].name = "Wallet";
    return ready(common::Result<std::vector<models::PaymentMethod>>(list));
  };
  h.submitPayment = [qr](const std::string&, std::int64_t) {
    return ready(common::Result<Json>(Json{{"type", 0}, {"data", qr}}));
  };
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
  EXPECT_EQ(ctl->payLabel(), "Pay now ¥10.73");
  shoot("payment-fees");

  ctl->submit();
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
  const QImage code = shot.copy(QRect(at.toPoint(), image->size().toSize()));
  QTemporaryDir dir;
  const QString path = QDir(dir.path()).filePath("qr.png");
  ASSERT_TRUE(code.save(path));
  QProcess zbar;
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
    EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return dialog->property("opened").toBool(); }));
    settle();
    QQuickItem* box = find(dialog, "confirmBox");
    QQuickItem* text = find(dialog, "confirmText");
    auto* content = dialog->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(box && text && content);
    const QRectF area = content->mapRectToScene(QRectF(0, 0, content->width(), content->height()));
    const QRectF boxRect = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
    EXPECT_LE(boxRect.right(), area.right() + 0.5);
    EXPECT_LE(text->mapRectToScene(QRectF(0, 0, text->width(), 1)).right(), boxRect.right());
    EXPECT_GT(text->property("lineCount").toInt(), 1) << "wraps";
    shoot(width == 380 ? "cancel-question-380" : "cancel-question-800");
  }
}

}  // namespace
}  // namespace app::plans
