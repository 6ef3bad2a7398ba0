// The dashboard drawn: stopped and running, wide and narrow. With
// QUARN_SCREENSHOT_DIR set, each picture is saved there as home-<name>.png.
#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QPointer>
#include <QQmlContext>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/common/scheduler.h"
#include "app/home/campus_network.h"
#include "app/home/carousel_banner.h"
#include "app/home/dashboard_cards.h"
#include "app/home/image_loader.h"
#include "app/home/more_page.h"
#include "app/home/home_frame.h"
#include "app/home/home_kit.h"
#include "app/home/notice_renderer.h"
#include "app/home/notice_trigger.h"
#include "app/home/start_button.h"
#include "app/home/navigation_fixture.h"
#include "app/plans/subscription_card.h"
#include "app/proxies/proxies_view_model.h"
#include "app/support/support.h"
#include "app/testing/http_server.h"
#include "app/widgets/motion.h"
#include "app/widgets/qml_fixture.h"
#include "app/widgets/snack_bar.h"
#include "app/widgets/stepped_clock.h"
#include "app/widgets/wait_until.h"

namespace app::home {
namespace {

class HomeViewTest : public widgets::SchemedQmlFixture {
 protected:
  /// The links page's hooks, its file fetched as `reply` holds it when asked.
  static MorePageHooks moreHooks(const MoreReply& reply) {
    MorePageHooks hooks;
    hooks.moreUrl = [] { return std::optional<std::string>("http://127.0.0.1:9/more.json"); };
    hooks.fetch = [&reply](const std::string&) { return QtFuture::makeReadyFuture(reply); };
    hooks.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    return hooks;
  }
  /// The links page over `model` in a window of 1000 x 600.
  std::unique_ptr<QObject> morePageShown(MorePageModel& model) {
    auto root = create(R"(
      import QtQuick
      import Quarn.Home
      Item {
        anchors.fill: parent
        property var model: null
        Loader { id: l; anchors.fill: parent; active: parent.model !== null
                 sourceComponent: MorePage { model: l.parent.model } }
      })");
    if (!root) return root;
    root->setProperty("model", QVariant::fromValue(static_cast<QObject*>(&model)));
    show(qobject_cast<QQuickItem*>(root.get()), 1000, 600);
    return root;
  }
  /// A notice dialog (the root's "dialog") in a window of 1200 x 900, not open yet.
  std::unique_ptr<QObject> noticeDialogShown() {
    auto root = create(R"(
      import QtQuick
      import Quarn.Home
      Item {
        anchors.fill: parent
        property alias dialog: d
        NoticeDialog { id: d }
      })");
    if (root) show(qobject_cast<QQuickItem*>(root.get()), 1200, 900);
    return root;
  }
  void SetUp() override {
    SchemedQmlFixture::SetUp();
    static bool registered = false;
    if (!registered) {
      registerHome(engine);
      // The notices button pushes the support module's notice page.
      support::registerSupport(engine);
      QObject::connect(&engine, &QQmlEngine::warnings, [](const QList<QQmlError>& ws) {
        for (const QQmlError& w : ws) ADD_FAILURE() << w.toString().toStdString();
      });
    }
    registered = true;
  }
  QImage shoot(const char* name) {
    const QImage image = window->grabWindow();
    EXPECT_FALSE(image.isNull());
    const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
      EXPECT_TRUE(image.save(QDir(dir).filePath(QString("home-%1.png").arg(name))));
    }
    return image;
  }
  /// An object whose open(context) presents a side sheet over the window and whose close() closes it.
  std::unique_ptr<QObject> sheetOpener() {
    return create(R"(
      import QtQuick
      import Quarn.Widgets
      QtObject {
        property Component body: Component { Item { property int sheetType: 1 } }
        function open(context) { Popups.showModalSideSheet(context, body, {}, null) }
        function close() { return Popups.closeTopmost() }
      })");
  }
  /// A banner alone over `model`, shown 800 × 300 in a root held by `root`; the banner.
  QObject* showBanner(CarouselModel& model, std::unique_ptr<QObject>& root) {
    root = create(R"(
      import QtQuick
      import Quarn.Home
      Item {
        anchors.fill: parent
        property alias banner: banner
        CarouselBanner { id: banner; width: parent.width; windowWidth: parent.width }
      })");
    if (!root) return nullptr;
    QObject* carousel = root->property("banner").value<QObject*>();
    if (!carousel) return nullptr;
    carousel->setProperty("model", QVariant::fromValue(static_cast<QObject*>(&model)));
    show(qobject_cast<QQuickItem*>(root.get()), 800, 300);
    return carousel;
  }
  /// A dashboard of the cards `stored` (a QML list) over `cardsModel`, shown 1000 × 600.
  std::unique_ptr<QObject> showDashboard(const char* stored, DashboardCards& cardsModel) {
    const QByteArray source = QByteArray(R"(
      import QtQuick
      import Quarn.Home
      DashboardPage {
        anchors.fill: parent
        storedCards: )") + stored + "\n      }";
    auto root = create(source.constData());
    if (!root) return root;
    root->setProperty("cardsModel", QVariant::fromValue(static_cast<QObject*>(&cardsModel)));
    show(qobject_cast<QQuickItem*>(root.get()), 1000, 600);
    return root;
  }
  common::QtScheduler scheduler;
  common::Debouncer debouncer{scheduler};
};

constexpr const char* kDashboard = R"(
  import QtQuick
  import Quarn.Home
  DashboardPage {
    anchors.fill: parent
    storedCards: ["outboundMode", "trafficUsage", "tunButton", "vpnButton", "systemProxyButton"]
  })";

TEST_F(HomeViewTest, DashboardStoppedAndRunning) {
  StartButtonModel model(debouncer, [](bool) { return QtFuture::makeReadyFuture(); });
  model.setSelector(true, true);
  auto root = create(kDashboard);
  ASSERT_TRUE(root);
  root->setProperty("startModel", QVariant::fromValue(static_cast<QObject*>(&model)));
  show(qobject_cast<QQuickItem*>(root.get()), 1000, 600);
  EXPECT_EQ(root->property("columns").toInt(), 16);
  EXPECT_EQ(root->property("cardsShown").toList().size(), 4);  // the VPN card is not offered here
  shoot("dashboard-stopped-1000");

  model.setRunTime(3'661'000);
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));  // the icon's turn
  settle();
  shoot("dashboard-running-1000");
  EXPECT_EQ(model.label(), "01:01:01");

  for (const auto& [width, columns] : std::vector<std::pair<int, int>>{{600, 8}, {601, 12}, {901, 16}}) {
    window->resize(width, 600);
    settle();
    EXPECT_EQ(root->property("columns").toInt(), columns) << width;
  }
  window->resize(500, 700);
  settle();
  shoot("dashboard-running-500");
}

// The account card on the dashboard in its buy, renew, reset and expired
// forms, each from filled holders (so no request), and its button.
TEST_F(HomeViewTest, TheAccountCardInItsForms) {
  constexpr std::int64_t kGb = 1'073'741'824, kDay = 86400;
  const std::int64_t now = QDateTime::currentSecsSinceEpoch();
  auto account = [&](std::int64_t planId, double used, std::optional<std::int64_t> expiresIn) {
    models::SubscribeInfo s;
    s.plan.id = planId;
    s.plan.name = planId ? "Pro Plan" : "";
    s.transferEnable = 200 * kGb;
    s.u = static_cast<std::int64_t>(used * 200 * kGb * 0.25);
    s.d = static_cast<std::int64_t>(used * 200 * kGb * 0.75);
    if (expiresIn) s.expiredAt = now + *expiresIn;
    s.resetDay = 12;
    return s;
  };
  models::UserInfo user;
  user.email = "alice@mail.example.test";
  std::optional<models::SubscribeInfo> held;
  int plansOpened = 0, fetches = 0;
  QStringList statuses;
  plans::SubscriptionCardHooks h;
  h.fetchUserInfo = [&] {
    ++fetches;
    return QtFuture::makeReadyFuture(common::Result<models::UserInfo>(user));
  };
  h.fetchSubscribeInfo = [&] { return QtFuture::makeReadyFuture(common::Result<models::SubscribeInfo>(*held)); };
  h.fetchPlanDetail = [](std::int64_t) { return QtFuture::makeReadyFuture(common::Result<models::PlanDetail>(models::PlanDetail{})); };
  h.userInfo = [&] { return std::optional(user); };
  h.subscribeInfo = [&] { return held; };
  h.store = [](const models::UserInfo&, const models::SubscribeInfo&) {};
  h.writeStatus = [&](bool valid, const QString& m) { statuses << (valid ? "valid" : m); };
  h.openPlans = [&] { ++plansOpened; };
  h.showError = [](const QString&) {};
  h.now = [] { return std::chrono::milliseconds(QDateTime::currentMSecsSinceEpoch()); };
  h.scheduler = &scheduler;

  struct Form {
    const char* name;
    models::SubscribeInfo info;
    const char* button;  // in English
    const char* language = "en";
  };
  const std::vector<Form> forms = {
      {"buy", account(0, 0, 30 * kDay), "Buy a plan"},
      {"renew", account(1, 0.42, 40 * kDay), "Renew Plan"},
      {"reset", account(1, 0.85, 40 * kDay), "Buy Reset Package"},
      {"expired", account(1, 0.95, -2 * kDay - 3600), "Already expired, renew now"},
      {"reset-ru", account(1, 0.85, 40 * kDay), "Buy Reset Package", "ru"},
  };
  for (const auto& f : forms) {
    const std::string name = f.name;
    l10n::AppLocalizations::load({f.language, std::nullopt, std::nullopt});
    held = f.info;
    plans::SubscriptionCardController card(h);
    auto root = create(kDashboard);
    ASSERT_TRUE(root);
    root->setProperty("subscriptionModel", QVariant::fromValue(static_cast<QObject*>(&card)));
    show(qobject_cast<QQuickItem*>(root.get()), 1000, 600);
    settle();
    auto* content = root->findChild<QQuickItem*>("subscriptionContent");
    ASSERT_TRUE(content && content->isVisible()) << name;
    auto* button = root->findChild<QQuickItem*>("subscriptionAction");
    ASSERT_TRUE(button && button->isVisible()) << name;
    EXPECT_EQ(card.look().buttonText == f.button, std::string(f.language) == "en") << name;
    EXPECT_EQ(root->findChild<QObject*>("subscriptionEmail")->property("text").toString(), "alice@mail.example.test");
    shoot(("account-card-" + name).c_str());
    if (name == "buy") {
      QTest::mouseClick(window.get(), Qt::LeftButton, {}, button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
      EXPECT_EQ(plansOpened, 1) << "Buy a plan shows the plans page";
      // The eye masks the address.
      auto* eye = root->findChild<QQuickItem*>("subscriptionEye");
      QTest::mouseClick(window.get(), Qt::LeftButton, {}, eye->mapToScene(QPointF(eye->width() / 2, eye->height() / 2)).toPoint());
      EXPECT_EQ(root->findChild<QObject*>("subscriptionEmail")->property("text").toString(), "a****l.example.test");
    }
    if (name == "expired") {
      EXPECT_EQ(root->findChild<QObject*>("subscriptionChip")->property("text").toString(), "Expired");
      window->resize(500, 700);
      settle();
      shoot("account-card-expired-500");
    }
  }
  l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  EXPECT_EQ(fetches, 0) << "filled holders send nothing";
  EXPECT_EQ(statuses.mid(0, 4),
            (QStringList{"You currently do not have a valid subscription package, please purchase after use", "valid",
                         "valid", "Your subscription package has expired, please renew after use"}));
}

TEST_F(HomeViewTest, StartButtonHiddenWithoutEngineOrProfile) {
  StartButtonModel model(debouncer, [](bool) { return QtFuture::makeReadyFuture(); });
  auto root = create(R"(
    import QtQuick
    import Quarn.Home
    StartButton {})");
  ASSERT_TRUE(root);
  root->setProperty("model", QVariant::fromValue(static_cast<QObject*>(&model)));
  EXPECT_FALSE(root->property("visible").toBool());
  model.setSelector(true, true);
  EXPECT_TRUE(root->property("visible").toBool());
}

QQuickItem* findItem(QQuickItem* at, const QString& name);

models::NavigationState navigation(double width, enums::PageLabel label) {
  return testing::navigationFor(width, label, true, true);
}

TEST_F(HomeViewTest, TheFrameWithItsRailOrBarPagesAndScreens) {
  std::vector<enums::PageLabel> asked;
  FrameHooks hooks;
  hooks.toPage = [&asked](enums::PageLabel l) { asked.push_back(l); };
  // The stored cards come back to the frame, as the settings bring them in the app.
  HomeFrame* stored = nullptr;
  hooks.storeDashboardCards = [&stored](const QStringList& names) { stored->setDashboardCards(names); };
  HomeFrame frame(hooks);
  stored = &frame;
  frame.setCoreStatus(enums::CoreStatus::connected);
  frame.setDashboardCards({"outboundMode", "trafficUsage", "tunButton", "systemProxyButton"});
  frame.setNavigation(navigation(1000, enums::PageLabel::dashboard), true, true);
  StartButtonModel start(debouncer, [](bool) { return QtFuture::makeReadyFuture(); });
  start.setSelector(true, true);
  // A subscription's main group with its chosen node tested.
  proxies::ProxiesViewModel nodes;
  proxies::ProxiesSnapshot snapshot;
  models::Group group{enums::GroupType::Selector, {{"Tokyo 01", "Shadowsocks"}, {"Osaka 02", "Trojan"}}, "Tokyo 01", {}, {}, "", "Proxy"};
  snapshot.tab.groups = {group};
  snapshot.allGroups = {group};
  snapshot.defaultTestUrl = "http://127.0.0.1:1/t";
  common::OrderedMap<std::string, std::optional<std::int64_t>> delays;
  delays.set("Tokyo 01", 85);
  snapshot.delays.set("http://127.0.0.1:1/t", delays);
  nodes.setSnapshot(snapshot);
  auto root = create(R"(
    import QtQuick
    import Quarn.Home
    HomeFrame { anchors.fill: parent })");
  ASSERT_TRUE(root);
  root->setProperty("proxies", QVariant::fromValue(static_cast<QObject*>(&nodes)));
  root->setProperty("frame", QVariant::fromValue(static_cast<QObject*>(&frame)));
  root->setProperty("startModel", QVariant::fromValue(static_cast<QObject*>(&start)));
  show(qobject_cast<QQuickItem*>(root.get()), 1000, 640);
  // Items by name through the visual tree (a Repeater's items are not its QObject children).
  std::function<QQuickItem*(QQuickItem*, const QString&)> find = [&](QQuickItem* at, const QString& name) -> QQuickItem* {
    if (at->objectName() == name) return at;
    for (QQuickItem* child : at->childItems())
      if (QQuickItem* hit = find(child, name)) return hit;
    return nullptr;
  };
  auto item = [&](const char* name) { return find(qobject_cast<QQuickItem*>(root.get()), name); };
  ASSERT_TRUE(item("sideBar") && item("bottomBar"));
  EXPECT_TRUE(item("sideBar")->isVisible());
  EXPECT_FALSE(item("bottomBar")->isVisible());
  ASSERT_TRUE(item("rail_logs") && item("rail_more") && item("rail_profile"));
  for (const char* card : {"nodeSelector", "card_outboundMode", "card_tunButton", "card_systemProxyButton", "card_trafficUsage"}) {
    ASSERT_TRUE(item(card)) << card;
    EXPECT_GT(item(card)->height(), 40) << card;
  }
  // A tap on the node selector raises the node sheet over the frame.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, item("nodeSelector")->mapToScene(QPointF(200, 20)).toPoint());
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return item("proxiesSheet")->property("opened").toBool(); }));
  settle();
  EXPECT_TRUE(item("proxiesSheet")->property("opened").toBool());
  shoot("frame-sheet-1000");
  QMetaObject::invokeMethod(item("proxiesSheet"), "close");
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
  settle();

  // The page area is what is left beside the rail, and the dashboard grid follows it.
  EXPECT_EQ(item("pageArea")->width(), 1000 - item("sideBar")->width());
  shoot("frame-1000");
  // Connecting: the status pill's arc turns from one frame to the next.
  frame.setCoreStatus(enums::CoreStatus::connecting);
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] {  // the forms' fade
    QQuickItem* s = item("connectingSpinner");
    return s && s->isVisible();
  }));
  settle();
  QQuickItem* spinner = item("connectingSpinner");
  ASSERT_TRUE(spinner && spinner->isVisible());
  const QRect spinnerBox = spinner->mapRectToScene(spinner->boundingRect()).toAlignedRect();
  const QImage before = window->grabWindow().copy(spinnerBox);
  EXPECT_TRUE(widgets::waitUntil([&] { return window->grabWindow().copy(spinnerBox) != before; }));
  EXPECT_NE(shoot("frame-connecting-1000").copy(spinnerBox), before);
  frame.setCoreStatus(enums::CoreStatus::disconnected);
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return item("disconnectedForm") != nullptr; }));  // the forms' fade
  settle();
  ASSERT_TRUE(item("disconnectedForm"));
  QQuickItem* left = item("connectingSpinner");
  EXPECT_TRUE(left == nullptr || !left->isVisible());
  shoot("frame-disconnected-1000");

  // A tap on a destination asks the app; the label coming back moves the page view.
  QTest::mouseClick(window.get(), Qt::LeftButton, {},
                    item("rail_plans")->mapToScene(QPointF(item("rail_plans")->width() / 2, 20)).toPoint());
  EXPECT_EQ(asked, std::vector{enums::PageLabel::plans});
  frame.setNavigation(navigation(1000, enums::PageLabel::plans), true, true);
  settle();
  shoot("frame-plans-1000");

  // The notices screen opens inside the content area beside the rail; back closes it.
  frame.setNavigation(navigation(1000, enums::PageLabel::dashboard), true, true);
  settle();
  // The edit toggle shows the editable grid alone, its cards as high as in the grid.
  ASSERT_TRUE(item("editButton"));
  std::vector<double> heights;
  for (const char* card : {"card_outboundMode", "card_tunButton", "card_systemProxyButton", "card_trafficUsage"})
    heights.push_back(item(card)->height());
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, item("editButton")->mapToScene(QPointF(10, 10)).toPoint());
  settle();
  EXPECT_FALSE(item("topCard")->isVisible());
  std::vector<double> editHeights;
  std::function<void(QQuickItem*)> collect = [&](QQuickItem* at) {
    if (at->objectName() == "card") editHeights.push_back(at->height());
    for (QQuickItem* child : at->childItems()) collect(child);
  };
  collect(item("editGrid"));
  std::ranges::sort(heights);
  std::ranges::sort(editHeights);
  EXPECT_EQ(editHeights, heights);
  shoot("frame-edit-1000");

  // In the edit view the status button goes and the add button opens the add
  // sheet; a plus puts its card on the grid, and the open sheet drops it.
  EXPECT_FALSE(item("coreStatusButton")->isVisible());
  ASSERT_TRUE(item("addButton") && item("addButton")->isVisible());
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, item("addButton")->mapToScene(QPointF(item("addButton")->width() / 2, item("addButton")->height() / 2)).toPoint());
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return find(window->contentItem(), "addSheet") != nullptr; }));
  settle();
  auto overlay = [&](const char* name) { return find(window->contentItem(), name); };
  ASSERT_TRUE(overlay("addSheet"));
  ASSERT_TRUE(overlay("add_intranetIp") && overlay("addable_networkDetection"));
  EXPECT_FALSE(overlay("addable_tunButton"));
  shoot("frame-add-sheet-1000");
  // The plus reaches beyond the card: a tap on its outer corner counts.
  QQuickItem* plus = overlay("add_intranetIp");
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, plus->mapToScene(QPointF(plus->width() - 3, 3)).toPoint());
  settle();
  EXPECT_EQ(frame.dashboardCards(), (QStringList{"outboundMode", "trafficUsage", "tunButton", "systemProxyButton", "intranetIp"}));
  EXPECT_FALSE(overlay("addable_intranetIp"));
  ASSERT_TRUE(overlay("addSheet"));
  shoot("frame-add-sheet-added-1000");
  QMetaObject::invokeMethod(overlay("addSheet"), "close", Q_ARG(QVariant, QVariant()));
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return overlay("addSheet") == nullptr; }));
  settle();
  EXPECT_FALSE(overlay("addSheet"));
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, item("editButton")->mapToScene(QPointF(10, 10)).toPoint());
  settle();
  EXPECT_TRUE(item("topCard")->isVisible());

  common::PageNavigator* nav = frame.navigatorFor("dashboard");
  QTest::mouseClick(window.get(), Qt::LeftButton, {},
                    item("noticesButton")->mapToScene(QPointF(10, 10)).toPoint());
  EXPECT_EQ(nav->depth(), 1);
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
  settle();
  shoot("frame-notices-1000");
  EXPECT_TRUE(frame.back());
  EXPECT_EQ(nav->depth(), 0);

  // A notice over the frame.
  QMetaObject::invokeMethod(root->property("noticeDialog").value<QObject*>(), "show",
                            Q_ARG(QVariant, QString("Maintenance tonight")),
                            Q_ARG(QVariant, QString("## From 22:00\n\nThe **Tokyo** nodes restart. See [the status page](https://status.example.test).")));
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return root->property("noticeDialog").value<QObject*>()->property("opened").toBool(); }));
  settle();
  EXPECT_TRUE(root->property("noticeDialog").value<QObject*>()->property("opened").toBool());
  shoot("frame-notice-1000");
  QMetaObject::invokeMethod(root->property("noticeDialog").value<QObject*>(), "close");
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));

  // The loading overlay covers the pages, not the rail; a tap beside its card dismisses it.
  frame.setLoading(true);
  settle();
  ASSERT_TRUE(item("loadingOverlay")->isVisible());
  shoot("frame-loading-1000");
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(300, 600));
  EXPECT_FALSE(frame.loading());

  // The narrow window: the bottom bar, and screens cover the whole frame.
  frame.setNavigation(navigation(500, enums::PageLabel::dashboard), true, true);
  window->resize(500, 760);
  settle();
  EXPECT_FALSE(item("sideBar")->isVisible());
  EXPECT_TRUE(item("bottomBar")->isVisible());
  EXPECT_FALSE(item("bar_logs"));
  ASSERT_TRUE(item("bar_more"));
  EXPECT_EQ(item("pageArea")->width(), 500);
  // The subscription alert is the red snack bar with the action that leads to the plans.
  widgets::SnackBar& snack = widgets::snackBar();
  snack.clear();
  QObject* alert = root->findChild<QObject*>("subscriptionAlert");
  ASSERT_TRUE(alert);
  QMetaObject::invokeMethod(alert, "show", Q_ARG(QVariant, QString()));
  EXPECT_EQ(snack.text(), "Your subscription status is abnormal, please check your plan");
  EXPECT_EQ(snack.actionLabel(), "Buy a plan");
  EXPECT_EQ(snack.durationMs(), 3000);
  EXPECT_EQ(snack.bottomInset(), item("bottomBar")->height()) << "above the bottom bar";
  asked.clear();
  snack.runAction();
  EXPECT_EQ(asked, std::vector{enums::PageLabel::plans});
  settle();
  shoot("frame-500");
  // On the bar a page change slides over 300 ms.
  frame.setNavigation(navigation(500, enums::PageLabel::plans), true, true);
  const double slideFrom = item("page_plans")->mapToScene(QPointF(0, 0)).x();
  EXPECT_TRUE(widgets::waitUntil([&] { return item("page_plans")->mapToScene(QPointF(0, 0)).x() != slideFrom; }));
  shoot("frame-slide-500");
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return item("page_plans")->mapToScene(QPointF(0, 0)).x() == 0; }));
  settle();
  EXPECT_EQ(item("page_plans")->mapToScene(QPointF(0, 0)).x(), 0);
  frame.setNavigation(navigation(500, enums::PageLabel::dashboard), false, false);
  settle();
  frame.cover()->push(QUrl("qrc:/qt/qml/Quarn/Home/EmptyPage.qml"), {{"title", "Notice center"}, {"navigator", QVariant::fromValue(static_cast<QObject*>(frame.cover()))}});
  // The push slides the screen in while the frame below drifts left beside the shadow band.
  QQuickItem* motion = findItem(item("coverStack"), "pageTransition");
  QQuickItem* band = motion ? findItem(motion, "pageShadow") : nullptr;
  ASSERT_TRUE(motion && band);
  ASSERT_TRUE(QTest::qWaitFor([&] { return band->isVisible(); }, 3000)) << "the band once the shadow passed one half";
  const double driftMid = item("pageArea")->mapToScene(QPointF(0, 0)).x();
  EXPECT_LT(driftMid, 0);
  EXPECT_GT(driftMid, -500.0 / 3);
  EXPECT_GE(motion->property("shadow").toDouble(), 0.5);
  shoot("frame-cover-slide-500");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !motion->property("running").toBool(); }, 3000));
  settle();
  EXPECT_FALSE(band->isVisible());
  EXPECT_NEAR(item("pageArea")->mapToScene(QPointF(0, 0)).x(), -500.0 / 3, 0.5) << "a third to the left while covered";
  EXPECT_TRUE(item("coverStack")->isVisible());
  shoot("frame-cover-500");
  EXPECT_TRUE(frame.back());
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return !item("coverStack")->isVisible(); }));
  settle();
  EXPECT_FALSE(item("coverStack")->isVisible());
  EXPECT_EQ(item("pageArea")->mapToScene(QPointF(0, 0)).x(), 0);
}

// Items by name through the visual tree and the popups' overlay.
QQuickItem* findItem(QQuickItem* at, const QString& name) {
  if (at->objectName() == name) return at;
  for (QQuickItem* child : at->childItems())
    if (QQuickItem* hit = findItem(child, name)) return hit;
  return nullptr;
}
std::vector<QQuickItem*> findItems(QQuickItem* at, const QString& name) {
  std::vector<QQuickItem*> out;
  if (at->objectName() == name && at->isVisible()) out.push_back(at);
  for (QQuickItem* child : at->childItems())
    for (QQuickItem* hit : findItems(child, name)) out.push_back(hit);
  return out;
}

QByteArray pngOf(int w, int h, QColor color) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Kept pages are built when first shown; a change of the navigation items
// keeps the pages that stay, with the screens they opened; a tap on the
// loading overlay reaches nothing below it.
TEST_F(HomeViewTest, PagesThatStaySurviveAChangeOfTheItemsAndTheOverlayTapStopsThere) {
  HomeFrame frame{FrameHooks{}};
  frame.setNavigation(testing::navigationFor(1000, enums::PageLabel::dashboard, true, true), true, true);
  proxies::ProxiesViewModel nodes;
  auto root = create(R"(
    import QtQuick
    import Quarn.Home
    HomeFrame { anchors.fill: parent })");
  ASSERT_TRUE(root);
  root->setProperty("proxies", QVariant::fromValue(static_cast<QObject*>(&nodes)));
  root->setProperty("frame", QVariant::fromValue(static_cast<QObject*>(&frame)));
  show(qobject_cast<QQuickItem*>(root.get()), 1000, 640);
  auto item = [&](const char* name) { return findItem(qobject_cast<QQuickItem*>(root.get()), name); };
  ASSERT_TRUE(item("page_profile") && item("page_plans") && item("page_logs"));
  // The account page is kept alive, but not built before it is first shown.
  EXPECT_FALSE(item("accountPage"));
  frame.setNavigation(testing::navigationFor(1000, enums::PageLabel::profile, true, true), true, true);
  settle();
  QPointer<QQuickItem> account = item("accountPage");
  ASSERT_TRUE(account);
  frame.setNavigation(testing::navigationFor(1000, enums::PageLabel::plans, true, true), true, true);
  settle();
  EXPECT_EQ(item("accountPage"), account.data()) << "kept while another page shows";
  // A screen opened from the plans page.
  frame.navigatorFor("plans")->push(QUrl("qrc:/qt/qml/Quarn/Home/EmptyPage.qml"), {{"title", "Plan detail"}});
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return item("emptyPage") != nullptr; }));
  settle();
  QPointer<QQuickItem> plans = item("page_plans");
  QPointer<QQuickItem> screen = item("emptyPage");
  ASSERT_TRUE(screen);
  // Logs off, on, off: the items change, the pages that stay do not.
  for (bool logs : {false, true, false}) {
    frame.setNavigation(testing::navigationFor(1000, enums::PageLabel::plans, logs, true), true, true);
    settle();
    EXPECT_EQ(item("page_logs") != nullptr, logs);
    EXPECT_EQ(item("page_plans"), plans.data()) << "logs " << logs;
    EXPECT_TRUE(screen) << "logs " << logs;
    EXPECT_TRUE(account) << "logs " << logs;
  }
  EXPECT_EQ(frame.navigatorFor("plans")->depth(), 1);

  // The overlay over the dashboard: a tap on the node card only clears the flag.
  frame.setNavigation(testing::navigationFor(1000, enums::PageLabel::dashboard, false, true), true, true);
  frame.setLoading(true);
  settle();
  QQuickItem* card = item("nodeSelector");
  ASSERT_TRUE(card && item("loadingOverlay")->isVisible());
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, card->mapToScene(QPointF(card->width() - 20, 20)).toPoint());
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));  // a sheet the tap opened would be open by now
  settle();
  EXPECT_FALSE(frame.loading());
  EXPECT_FALSE(item("proxiesSheet")->property("opened").toBool());
}

// The notices that froze the window: 1.38 MB of styled runs in one
// paragraph. The dialog shows the readable start in short runs, each laid
// out on its own, and the cut; the window draws while they are made.
TEST_F(HomeViewTest, ANoticeOfManyStyledRunsShowsItsReadableStartInShortRunsAndTheCut) {
  auto root = noticeDialogShown();
  ASSERT_TRUE(root);
  QObject* dialog = root->property("dialog").value<QObject*>();
  QString body;
  for (int i = 0; i < 60000; ++i) body += "<b>big</b> notice text ";
  int frames = 0;
  QObject::connect(window.get(), &QQuickWindow::frameSwapped, [&frames] { ++frames; });
  QMetaObject::invokeMethod(dialog, "show", Q_ARG(QVariant, QString("Big")), Q_ARG(QVariant, body));
  auto runs = [&] { return findItems(window->contentItem(), "noticeRun"); };
  auto cutShown = [&] {
    const auto r = runs();
    return !r.empty() && r.back()->property("text").toString().contains(QString::fromUtf8("…"));
  };
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return dialog->property("opened").toBool() && cutShown(); }))
      << "the notice's runs with the cut";
  EXPECT_GT(frames, 1) << "frames drawn while the notice was made";
  ASSERT_GT(runs().size(), 5u);
  qsizetype shown = 0;
  for (QQuickItem* run : runs()) {
    QTextDocument d;
    d.setHtml(run->property("text").toString());
    EXPECT_LE(d.toPlainText().size(), kNoticeRunCharacters + 10);
    shown += d.toPlainText().size();
  }
  EXPECT_LE(shown, kNoticeShownCharacters + 100);
  shoot("notice-long-cut");
}

TEST_F(HomeViewTest, TheNoticeDialogInHtmlAndMarkdown) {
  app::testing::HttpServer server([](const app::testing::ServedRequest& r) -> std::optional<QByteArray> {
    if (r.target == "/banner.png") return app::testing::HttpServer::reply(200, pngOf(600, 160, QColor("#4a7bd0")));
    return app::testing::HttpServer::reply(404, "");
  });
  auto root = noticeDialogShown();
  ASSERT_TRUE(root);
  QObject* dialog = root->property("dialog").value<QObject*>();
  const QString image = server.url("/banner.png").toString();
  const QString html = "<h1>Service notice</h1><p>Nodes in <b>Tokyo</b> restart at 22:00. "
                       "Read <a href=\"https://status.example.test\">the status page</a> or "
                       "<a href=\"javascript:alert(1)\">this</a>.</p><h2>Pictures</h2>"
                       "<img src=\"" + image + "\" alt=\"banner\"><img alt=\"none\">"
                       "<img src=\"" + server.url("/gone.png").toString() + "\" alt=\"map\">"
                       "<img src=\"file:///usr/share/pixmaps/debian-logo.png\" alt=\"local\"><h3>Last</h3><p>Thanks.</p>";
  QMetaObject::invokeMethod(dialog, "show", Q_ARG(QVariant, QString("Maintenance")), Q_ARG(QVariant, html));
  auto overlay = [&] { return window->contentItem(); };
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] {
    return findItems(overlay(), "noticeImageFailed").size() >= 2 && dialog->property("opened").toBool();
  }));
  settle();
  EXPECT_TRUE(dialog->property("opened").toBool());
  EXPECT_EQ(dialog->property("width").toDouble(), 800);
  // The loopback picture was fetched once, by the loader; the file and the src-less image not at all.
  std::size_t asked = 0;
  for (const auto& r : server.requests()) asked += r.target == "/banner.png";
  EXPECT_EQ(asked, 1u);
  std::vector<std::string> failed;
  for (QQuickItem* box : findItems(overlay(), "noticeImageFailedText")) failed.push_back(box->property("text").toString().toStdString());
  EXPECT_EQ(failed, (std::vector<std::string>{"图片加载失败: map", "图片加载失败: local"}));
  ASSERT_EQ(findItems(overlay(), "noticeImage").size(), 1u);
  EXPECT_GT(findItems(overlay(), "noticeImage")[0]->height(), 100);
  shoot("notice-html-1200");

  // A script link only leaves a line in the log.
  QQuickItem* run = findItems(overlay(), "noticeRun").at(0);
  QMetaObject::invokeMethod(run, "linkActivated", Q_ARG(QString, QString("javascript:alert(1)")));

  QMetaObject::invokeMethod(dialog, "close");
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
  window->resize(600, 700);
  settle();
  QMetaObject::invokeMethod(dialog, "show", Q_ARG(QVariant, QString("Plans")),
                            Q_ARG(QVariant, QString("# New plans\n\nFrom **May**, a < 3 and 4 > b.\n\n"
                                                    "## Prices\n\n- Basic\n- Pro\n\nSee [the plans](https://shop.example.test).")));
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return dialog->property("opened").toBool(); }));
  settle();
  EXPECT_EQ(dialog->property("width").toDouble(), 480);
  EXPECT_FALSE(dialog->property("html").toBool());
  shoot("notice-markdown-600");
  QMetaObject::invokeMethod(dialog, "close");
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
}

TEST_F(HomeViewTest, TheTrafficAddressAndDetectionCards) {
  DashboardCards cards;
  int tips = 0;
  cards.setShowTip([&tips] { ++tips; });
  auto root = showDashboard(R"(["trafficUsage", "intranetIp", "networkDetection", "outboundMode"])", cards);
  ASSERT_TRUE(root);
  QQuickItem* top = qobject_cast<QQuickItem*>(root.get());
  auto item = [&](const char* name) { return findItem(top, name); };
  auto figure = [&](const char* name) {
    QQuickItem* f = item(name);
    return f ? (f->property("value").toString() + " " + f->property("unit").toString()).toStdString() : std::string();
  };
  // Nothing yet: the ring's halves are equal and both lines read 0 B; the
  // address and the detection are being looked up.
  ASSERT_TRUE(item("trafficRing"));
  const QVariantList halves = item("trafficRing")->property("segments").toList();
  ASSERT_EQ(halves.size(), 2);
  EXPECT_EQ(halves[0].toMap().value("value"), halves[1].toMap().value("value"));
  EXPECT_EQ(figure("upFigure"), "0 B");
  EXPECT_EQ(figure("downFigure"), "0 B");
  EXPECT_TRUE(item("intranetSpinner"));
  EXPECT_TRUE(item("detectionSpinner"));
  shoot("cards-looking-up-1000");

  cards.setTraffic({1536, 1024.0 * 1024 * 1024 * 1024 * 1024});
  cards.setLocalIp(std::string("192.168.1.20"));
  cards.setDetection({false, models::IpInfo{"203.0.113.7", "us"}});
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return item("intranetText") && item("detectionFlag"); }));  // the cross-fades
  settle();
  EXPECT_EQ(figure("upFigure"), "1.5 KB");
  EXPECT_EQ(figure("downFigure"), "1024 TB");
  ASSERT_TRUE(item("intranetText"));
  EXPECT_EQ(item("intranetText")->property("text").toString(), "192.168.1.20");
  EXPECT_EQ(item("detectionFlag")->property("text").toString(), QString::fromUtf8("\U0001F1FA\U0001F1F8"));
  EXPECT_EQ(item("detectionIp")->property("text").toString(), "203.0.113.7");
  EXPECT_TRUE(item("trafficLegend")->isVisible());
  shoot("cards-1000");

  QTest::mouseClick(window.get(), Qt::LeftButton, {}, item("detectionInfo")->mapToScene(QPointF(8, 8)).toPoint());
  EXPECT_EQ(tips, 1);

  // No address; no answer from the IP services; a code that is no flag.
  cards.setLocalIp(std::string());
  cards.setDetection({false, std::nullopt});
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return item("detectionTimeout") != nullptr; }));
  settle();
  EXPECT_EQ(item("intranetText")->property("text").toString(), "No network");
  ASSERT_TRUE(item("detectionTimeout"));
  EXPECT_EQ(item("detectionTimeout")->property("color").value<QColor>(), QColor("red"));
  cards.setDetection({false, models::IpInfo{"2001:db8:85a3::8a2e:370:7334", "USA"}});
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return item("detectionFlag") != nullptr; }));
  settle();
  EXPECT_EQ(item("detectionFlag")->property("text").toString(), "USA");

  // A narrow card keeps the ring and the figures but drops the legend.
  window->resize(330, 700);
  settle();
  EXPECT_FALSE(item("trafficLegend")->isVisible());
  EXPECT_TRUE(item("trafficRing")->isVisible());
  EXPECT_EQ(figure("downFigure"), "1024 TB");
  shoot("cards-narrow-330");
}

// A tick of the engine's totals reaches the ring as one list (never a
// half-updated one first) and changes the figures in the lines made at the
// start, whichever of the totals moved.
TEST_F(HomeViewTest, ATickOfTheTotalsIsOneRingListAndKeepsTheFigureLines) {
  DashboardCards cards;
  auto root = create(R"(
    import QtQuick
    import Quarn.Home
    DashboardPage {
      anchors.fill: parent
      storedCards: ["trafficUsage"]
    })");
  ASSERT_TRUE(root);
  root->setProperty("cardsModel", QVariant::fromValue(static_cast<QObject*>(&cards)));
  show(qobject_cast<QQuickItem*>(root.get()), 1000, 600);
  settle();
  QQuickItem* top = qobject_cast<QQuickItem*>(root.get());
  QQuickItem* ring = findItem(top, "trafficRing");
  ASSERT_TRUE(ring);
  const QPointer<QQuickItem> upLine = findItem(top, "upFigure"), downLine = findItem(top, "downFigure");
  ASSERT_TRUE(upLine && downLine);
  QSignalSpy lists(ring, SIGNAL(segmentsChanged()));
  struct Tick {
    double up, down;
    const char *upText, *downText;
  };
  for (const Tick& t : std::vector<Tick>{{2048, 3072, "2 KB", "3 KB"},
                                         {4096, 3072, "4 KB", "3 KB"},
                                         {4096, 1024.0 * 1024, "4 KB", "1 MB"},
                                         {1536, 512, "1.5 KB", "512 B"}}) {
    lists.clear();
    cards.setTraffic({t.up, t.down});
    EXPECT_EQ(lists.count(), 1) << t.up << " " << t.down;
    const QVariantList segments = ring->property("segments").toList();
    ASSERT_EQ(segments.size(), 2);
    EXPECT_EQ(segments[0].toMap().value("value").toDouble(), t.up + 1);
    EXPECT_EQ(segments[1].toMap().value("value").toDouble(), t.down + 1);
    EXPECT_EQ(findItem(top, "upFigure"), upLine.data());
    EXPECT_EQ(findItem(top, "downFigure"), downLine.data());
    ASSERT_TRUE(upLine && downLine);
    EXPECT_EQ((upLine->property("value").toString() + " " + upLine->property("unit").toString()).toStdString(), t.upText);
    EXPECT_EQ((downLine->property("value").toString() + " " + downLine->property("unit").toString()).toStdString(),
              t.downText);
  }
}

TEST_F(HomeViewTest, TheBannerOverTheDashboardCards) {
  app::testing::HttpServer server([](const app::testing::ServedRequest& r) -> std::optional<QByteArray> {
    const std::map<QByteArray, QColor> colours = {{"/b1.png", QColor("#3f6fd8")}, {"/b2.png", QColor("#e0813a")}, {"/b3.png", QColor("#3aa876")}};
    if (auto it = colours.find(r.target); it != colours.end()) return app::testing::HttpServer::reply(200, pngOf(1200, 300, it->second));
    if (r.target == "/hang.png") return std::nullopt;
    return app::testing::HttpServer::reply(404, "");
  });
  imageLoader().setTimeout(std::chrono::milliseconds(500));
  std::vector<std::string> opened, errors;
  CarouselHooks hooks;
  std::vector<models::Carousel> remote;
  hooks.fetch = [&remote] { return QtFuture::makeReadyFuture(remote); };
  hooks.open = [&opened](const std::string& link) {
    opened.push_back(link);
    return link.starts_with("https://") ? LinkAttempt{} : LinkAttempt{LinkAttempt::Outcome::cannotOpen, {}};
  };
  hooks.showError = [&errors](const std::string& text) { errors.push_back(text); };
  CarouselModel banner(hooks);
  auto u = [&](const char* path) { return server.url(path).toString().toStdString(); };
  remote = {{u("/b1.png"), "https://shop.example.test/spring"}, {"", "https://nothing.example.test"},
            {u("/b2.png"), ""}, {u("/b3.png"), "tg://join"}};
  DashboardCards cards;
  cards.setTraffic({3.5 * 1024 * 1024, 1.2 * 1024 * 1024 * 1024});
  cards.setLocalIp(std::string("192.168.1.20"));
  cards.setDetection({false, models::IpInfo{"203.0.113.7", "jp"}});
  auto root = create(R"(
    import QtQuick
    import Quarn.Home
    DashboardPage {
      anchors.fill: parent
      storedCards: ["trafficUsage", "networkDetection", "intranetIp", "outboundMode"]
    })");
  ASSERT_TRUE(root);
  root->setProperty("cardsModel", QVariant::fromValue(static_cast<QObject*>(&cards)));
  show(qobject_cast<QQuickItem*>(root.get()), 1000, 700);
  root->setProperty("bannerModel", QVariant::fromValue(static_cast<QObject*>(&banner)));
  QQuickItem* top = qobject_cast<QQuickItem*>(root.get());
  auto item = [&](const char* name) { return findItem(top, name); };
  settle();
  EXPECT_FALSE(item("banner")->isVisible());  // not before 500 ms
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return item("banner")->isVisible(); }));
  settle();
  ASSERT_TRUE(item("banner")->isVisible());
  EXPECT_EQ(banner.entries().size(), 3);  // the entry without an image is left out
  EXPECT_EQ(item("banner")->height(), 180);
  EXPECT_TRUE(item("bannerDots")->isVisible());
  {
    // From the top: the banner, half of the cell spacing of 8, the account card,
    // a gap of 2, the "Feature" header, then the grid of cards.
    const auto top = [&](const char* name) { return item(name)->mapToScene(QPointF(0, 0)).y(); };
    const auto bottom = [&](const char* name) { return top(name) + item(name)->height(); };
    EXPECT_DOUBLE_EQ(top("topCardLayer") - bottom("banner"), 4);
    EXPECT_DOUBLE_EQ(top("featureHeader") - bottom("topCardLayer"), 2);
    EXPECT_GT(top("cardGrid"), bottom("featureHeader"));
  }
  QObject* turn = item("banner")->property("turnTimer").value<QObject*>();
  EXPECT_EQ(turn->property("interval").toInt(), 4000);
  EXPECT_TRUE(turn->property("running").toBool());
  // Out of sight it stands still: minimised, hidden, or under a sheet.
  window->showMinimized();
  EXPECT_TRUE(widgets::waitUntil([&] { return !turn->property("running").toBool(); }));
  window->hide();
  EXPECT_FALSE(turn->property("running").toBool());
  window->showNormal();
  EXPECT_TRUE(widgets::waitUntil([&] { return turn->property("running").toBool(); }));
  auto opener = sheetOpener();
  ASSERT_TRUE(opener);
  QMetaObject::invokeMethod(opener.get(), "open", Q_ARG(QVariant, QVariant::fromValue(root.get())));
  EXPECT_TRUE(widgets::waitUntil([&] { return !turn->property("running").toBool(); }));
  QVariant closed;
  QMetaObject::invokeMethod(opener.get(), "close", Q_RETURN_ARG(QVariant, closed));
  EXPECT_TRUE(closed.toBool());
  EXPECT_TRUE(widgets::waitUntil([&] { return turn->property("running").toBool(); }));
  // The test turns the pages itself: the timer's own turns, due every 4 s,
  // would move a page under a tap.
  turn->setProperty("interval", 3'600'000);
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return !findItems(top, "loadedPicture").empty(); }));
  shoot("dashboard-banner-1000");

  // A turn by the timer, until the page has come to rest at `index` (the
  // path view's own motion shows only in its offset, whole at rest).
  QQuickItem* path = nullptr;
  for (QQuickItem* i : item("banner")->findChildren<QQuickItem*>())
    if (i->inherits("QQuickPathView")) path = i;
  ASSERT_TRUE(path);
  auto turnTo = [&](int index) {
    const double from = path->property("offset").toDouble();
    QMetaObject::invokeMethod(turn, "triggered");
    return widgets::waitUntilSettled(window.get(), [&] {
      const double at = path->property("offset").toDouble();
      return item("banner")->property("currentIndex").toInt() == index && at != from &&
             std::abs(at - std::round(at)) < 1e-6;
    });
  };
  // The timer turns the pages, and after the third comes the first.
  for (int expected : {1, 2, 0}) {
    EXPECT_TRUE(turnTo(expected));
    EXPECT_EQ(item("banner")->property("currentIndex").toInt(), expected);
  }
  // Taps: a web link opens, an empty link does nothing, a link that cannot open says so.
  const QPoint middle = item("banner")->mapToScene(QPointF(item("banner")->width() / 2, 60)).toPoint();
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, middle);
  EXPECT_TRUE(turnTo(1));
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, middle);
  EXPECT_TRUE(turnTo(2));
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, middle);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://shop.example.test/spring", "tg://join"}));
  EXPECT_EQ(errors, std::vector<std::string>{"Unable to open link"});

  // One entry: no dots and no turning; the window below 400 wide: 130 high.
  remote = {{u("/gone.png"), ""}};
  banner.load();
  window->resize(399, 700);
  settle();
  EXPECT_EQ(item("banner")->height(), 130);
  EXPECT_FALSE(item("bannerDots")->isVisible());
  EXPECT_FALSE(turn->property("running").toBool());
  window->resize(400, 700);
  settle();
  EXPECT_EQ(item("banner")->height(), 180);
  // A missing and a silent image both end in "Loading failed".
  for (const char* path : {"/gone.png", "/hang.png"}) {
    remote = {{u(path), ""}};
    banner.load();
    EXPECT_TRUE(widgets::waitUntil([&] { return !findItems(top, "bannerFailedText").empty(); }));
    ASSERT_EQ(findItems(top, "bannerFailedText").size(), 1u) << path;
    EXPECT_EQ(findItems(top, "bannerFailedText")[0]->property("text").toString(), "Loading failed");
  }
  shoot("dashboard-banner-failed-400");
  imageLoader().setTimeout(ImageLoaderOptions{}.timeout);
}

// The timer's turn moves the banner one page on in 800 ms along the fast-out,
// slow-in curve, taken frame by frame on a stepped clock; the dots follow,
// and the page comes to rest whole. From the last page it turns on to the first.
TEST_F(HomeViewTest, TheBannerTurnsAlongTheFastOutSlowInCurveIn800Ms) {
  app::testing::HttpServer server([](const app::testing::ServedRequest& r) -> std::optional<QByteArray> {
    const QColor colour(r.target == "/a.png" ? "#3f6fd8" : "#e0813a");
    return app::testing::HttpServer::reply(200, pngOf(1200, 300, colour));
  });
  CarouselHooks hooks;
  hooks.open = [](const std::string&) { return LinkAttempt{}; };
  hooks.showError = [](const std::string&) {};
  CarouselModel banner(hooks);
  banner.setEntries({{server.url("/a.png").toString().toStdString(), ""},
                     {server.url("/b.png").toString().toStdString(), ""}});
  std::unique_ptr<QObject> root;
  QObject* carousel = showBanner(banner, root);
  ASSERT_TRUE(carousel);
  QQuickItem* top = qobject_cast<QQuickItem*>(root.get());
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return findItems(top, "loadedPicture").size() >= 2; }));
  QObject* turn = carousel->property("turnTimer").value<QObject*>();
  QQuickItem* path = findItem(top, "bannerView");
  ASSERT_TRUE(turn && path);
  EXPECT_EQ(turn->property("interval").toInt(), 4000);
  turn->setProperty("interval", 3'600'000);  // the test turns the pages itself
  widgets::SteppedClock clock;
  if (!clock.take()) GTEST_SKIP() << "the render loop keeps its own animation clock";
  const auto offset = [&] { return path->property("offset").toDouble(); };
  // How far the view has moved from `from` towards the next page (its offset
  // falls by one a page, taken round the two pages).
  const auto moved = [&](double from) { return std::fmod(from - offset() + 2, 2.0); };
  for (int expected : {1, 0}) {
    const double from = offset();
    EXPECT_DOUBLE_EQ(from, std::round(from));
    QMetaObject::invokeMethod(turn, "triggered");
    widgets::SteppedClock::deliverStarts();
    for (int ms = 50; ms < 800; ms += 50) {
      clock.step(50);
      EXPECT_NEAR(moved(from), widgets::kLegacy.transform(ms / 800.0), 0.002) << ms << " ms";
      if (ms == 200 && expected == 1) shoot("dashboard-banner-turning-200ms");
    }
    clock.step(50);
    EXPECT_NEAR(moved(from), 1.0, 1e-9) << "at rest after 800 ms";
    EXPECT_EQ(carousel->property("currentIndex").toInt(), expected);
  }
}

// The panel's own carousel: three pictures, one missing, one that never
// answers and one over the byte bound. Pages and dots are made for the three
// pictures alone, the timer turns among them, and nothing moves for the
// others: no spinner, no animation, while one is still on its way.
TEST_F(HomeViewTest, TheBannerTurnsOnlyAmongThePicturesThatLoadedAndTheRestStandsStill) {
  app::testing::HttpServer server([](const app::testing::ServedRequest& r) -> std::optional<QByteArray> {
    const std::map<QByteArray, QColor> colours = {{"/b1.png", QColor("#3f6fd8")}, {"/b2.png", QColor("#e0813a")}, {"/b3.png", QColor("#3aa876")}};
    if (auto it = colours.find(r.target); it != colours.end()) return app::testing::HttpServer::reply(200, pngOf(1200, 300, it->second));
    if (r.target == "/hang.png") return std::nullopt;
    if (r.target == "/huge.png") return app::testing::HttpServer::reply(200, QByteArray(9 * 1024 * 1024, '\0'));
    return app::testing::HttpServer::reply(404, "");
  });
  imageLoader().setTimeout(std::chrono::minutes(5));  // the silent one stays on its way throughout
  CarouselHooks hooks;
  hooks.open = [](const std::string&) { return LinkAttempt{}; };
  hooks.showError = [](const std::string&) {};
  CarouselModel banner(hooks);
  auto u = [&](const char* path) { return server.url(path).toString().toStdString(); };
  banner.setEntries({{u("/b1.png"), ""}, {u("/gone.png"), ""}, {u("/b2.png"), ""}, {u("/hang.png"), ""},
                     {u("/b3.png"), ""}, {u("/huge.png"), ""}});
  std::unique_ptr<QObject> root;
  QObject* carousel = showBanner(banner, root);
  ASSERT_TRUE(carousel);
  QQuickItem* top = qobject_cast<QQuickItem*>(root.get());
  QQuickItem* path = findItem(top, "bannerView");
  QObject* turn = carousel->property("turnTimer").value<QObject*>();
  ASSERT_TRUE(path && turn);
  turn->setProperty("interval", 3'600'000);  // the test turns the pages itself
  const auto asked = [&](const char* target) {
    for (const auto& r : server.requests())
      if (r.target == target) return true;
    return false;
  };
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] {
    return carousel->property("count").toInt() == 3 && asked("/hang.png") && asked("/huge.png") && asked("/gone.png");
  })) << "the three pictures in";
  const std::size_t requestsBefore = server.requests().size();
  EXPECT_EQ(path->property("count").toInt(), 3) << "a page for each picture that loaded";
  ASSERT_TRUE(findItem(top, "bannerDots"));
  EXPECT_EQ(findItem(top, "bannerDots")->childItems().size(), 3u + 1u) << "three dots (and their repeater)";
  EXPECT_TRUE(carousel->property("anyLoading").toBool()) << "the silent picture still on its way";
  // Nothing runs while the silent one loads and the others have failed.
  std::function<void(QObject*, QStringList&)> running = [&](QObject* o, QStringList& out) {
    if (o->inherits("QQuickAbstractAnimation") && o->property("running").toBool())
      out << QString::fromLatin1(o->metaObject()->className()) + " under " +
                 (o->parent() ? QString::fromLatin1(o->parent()->metaObject()->className()) : QString());
    for (QObject* child : o->children()) running(child, out);
    if (auto* item = qobject_cast<QQuickItem*>(o))
      for (QQuickItem* child : item->childItems()) running(child, out);
  };
  QStringList animations;
  running(top, animations);
  EXPECT_TRUE(animations.isEmpty()) << animations.join("; ").toStdString();
  shoot("dashboard-banner-six");

  const auto shownImage = [&] {
    auto* page = path->property("currentItem").value<QQuickItem*>();
    return page ? page->property("modelData").toMap().value("image").toString().toStdString() : std::string();
  };
  EXPECT_EQ(shownImage(), u("/b1.png"));
  for (const auto& [index, image] : {std::pair{1, "/b2.png"}, {2, "/b3.png"}, {0, "/b1.png"}}) {
    const double from = path->property("offset").toDouble();
    QMetaObject::invokeMethod(turn, "triggered");
    EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] {
      const double at = path->property("offset").toDouble();
      return carousel->property("currentIndex").toInt() == index && at != from && std::abs(at - std::round(at)) < 1e-6;
    })) << "the turn to " << image;
    EXPECT_EQ(shownImage(), u(image));
  }
  EXPECT_EQ(server.requests().size(), requestsBefore) << "turning fetches nothing again";
  imageLoader().setTimeout(ImageLoaderOptions{}.timeout);
}

TEST_F(HomeViewTest, TheMorePageWithContentEmptyAndError) {
  app::testing::HttpServer server([](const app::testing::ServedRequest& r) -> std::optional<QByteArray> {
    if (r.target == "/i1.png") return app::testing::HttpServer::reply(200, pngOf(200, 200, QColor("#e0813a")));
    if (r.target == "/i2.png") return app::testing::HttpServer::reply(200, pngOf(300, 200, QColor("#3aa876")));
    return app::testing::HttpServer::reply(404, "");
  });
  MoreReply reply;
  MorePageHooks hooks = moreHooks(reply);
  const std::string i1 = server.url("/i1.png").toString().toStdString(), i2 = server.url("/i2.png").toString().toStdString(),
                    gone = server.url("/gone.png").toString().toStdString();
  reply = {200, QByteArray::fromStdString(R"({"groups": [
      {"name": "Recommended", "list": [
        {"text": "Speed test", "icon": ")" + i1 + R"(", "link": "https://speed.example.test", "needConnected": true},
        {"text": "Streaming check with a rather long caption", "icon": ")" + i2 + R"(", "link": "https://s.example.test", "needConnected": true},
        {"text": "Help centre", "icon": "", "link": "https://help.example.test", "needConnected": true},
        {"text": "Broken icon", "icon": ")" + gone + R"(", "link": "https://b.example.test", "needConnected": true},
        {"text": "Hidden", "icon": "", "link": "https://h.example.test"}]},
      {"name": "Only hidden", "list": [{"text": "X", "icon": "", "link": "https://x.example.test", "needConnected": false}]}]})"), {}};
  MorePageModel model(hooks);
  auto root = morePageShown(model);
  ASSERT_TRUE(root);
  QQuickItem* top = qobject_cast<QQuickItem*>(root.get());
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return findItems(top, "loadedPicture").size() >= 2; }));
  settle();
  EXPECT_EQ(findItems(top, "moreGroup").size(), 1u);
  EXPECT_EQ(findItems(top, "moreTile").size(), 4u);
  EXPECT_NEAR(findItems(top, "moreTile")[0]->width(), (findItems(top, "moreGroup")[0]->width() - 4 - 40) / 6, 0.01);
  shoot("more-content-1000");

  reply = {200, R"({"groups": []})", {}};
  model.load();
  settle();
  EXPECT_TRUE(findItem(top, "moreEmpty")->isVisible());
  shoot("more-empty-1000");

  reply = {404, "", {}};
  model.load();
  settle();
  ASSERT_TRUE(findItem(top, "moreError")->isVisible());
  EXPECT_EQ(findItem(top, "moreError")->property("text").toString().toStdString(),
            "Loading failed: Exception: 获取更多链接配置失败: 404");
  shoot("more-error-1000");
}

// A links file of 20,000 links in one group: the page shows the rows in
// view, and a name too long to read shows cut.
TEST_F(HomeViewTest, TheMorePageOfTwentyThousandLinksMakesOnlyTheRowsInView) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int i = 0; i < 20000; ++i)
    list.push_back({{"text", "Link " + std::to_string(i)}, {"icon", ""}, {"link", "https://l.example.test"}, {"needConnected", true}});
  const nlohmann::ordered_json file = {{"groups", {{{"name", std::string(100000, 'G')}, {"list", list}}}}};
  MoreReply reply{200, QByteArray::fromStdString(file.dump()), {}};
  MorePageHooks hooks = moreHooks(reply);
  MorePageModel model(hooks);
  auto root = morePageShown(model);
  ASSERT_TRUE(root);
  QQuickItem* top = qobject_cast<QQuickItem*>(root.get());
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return !findItems(top, "moreTile").empty(); }))
      << "the first row of tiles";
  EXPECT_GT(findItems(top, "moreTile").size(), 5u);
  EXPECT_LT(findItems(top, "moreTile").size(), 200u) << "tiles made for a page that shows a few rows";
  EXPECT_EQ(model.groups().at(0).toMap()["name"].toString(), QString(200, u'G') + QString::fromUtf8("…"));
  shoot("more-20000");
}

TEST_F(HomeViewTest, TheCampusCardAsksFirst) {
  models::KorvoConfig overlay;
  overlay.dns.useHosts = false;
  bool overrideDns = false;
  int restarts = 0;
  std::vector<std::string> messages;
  CampusHooks h;
  h.fetchCampusHosts = [] {
    return QtFuture::makeReadyFuture(std::optional(std::vector<std::string>{"10.0.0.1 campus.example.test"}));
  };
  h.overlay = [&] { return overlay; };
  h.setOverlay = [&](const models::KorvoConfig& c) { overlay = c; };
  h.setOverrideDns = [&](bool on) { overrideDns = on; };
  std::string record;
  h.loadRecord = [&] { return record; };
  h.saveRecord = [&](const std::string& r) { record = r; };
  h.pushKorvoConfig = [] {};
  h.restartCore = [&] {
    ++restarts;
    return QtFuture::makeReadyFuture();
  };
  h.message = [&](const std::string& title, const std::string&) { messages.push_back(title); };
  CampusNetwork campus(h);
  auto root = create(R"(
    import QtQuick
    import Quarn.Home
    DashboardPage {
      anchors.fill: parent
      storedCards: ["campusNetwork", "outboundMode"]
    })");
  ASSERT_TRUE(root);
  root->setProperty("campusModel", QVariant::fromValue(static_cast<QObject*>(&campus)));
  show(qobject_cast<QQuickItem*>(root.get()), 1000, 600);
  QQuickItem* top = qobject_cast<QQuickItem*>(root.get());
  QQuickItem* toggle = findItem(top, "campusSwitch");
  ASSERT_TRUE(toggle);
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, toggle->mapToScene(QPointF(toggle->width() / 2, toggle->height() / 2)).toPoint());
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] {
    QObject* c = findItem(top, "card_campusNetwork")->findChild<QObject*>("campusConfirm");
    return c && c->property("opened").toBool();
  }));
  settle();
  EXPECT_FALSE(toggle->property("checked").toBool());  // the stored state until confirmed
  QObject* confirm = findItem(top, "card_campusNetwork")->findChild<QObject*>("campusConfirm");
  ASSERT_TRUE(confirm);
  EXPECT_TRUE(confirm->property("opened").toBool());
  shoot("campus-confirm-1000");
  QMetaObject::invokeMethod(confirm, "closeWith", Q_ARG(QVariant, false));
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
  settle();
  EXPECT_EQ(restarts, 0);
  EXPECT_FALSE(overrideDns);

  campus.toggle(true);
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return confirm->property("opened").toBool(); }));
  QMetaObject::invokeMethod(confirm, "closeWith", Q_ARG(QVariant, true));
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return restarts == 1; }));
  settle();
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(overrideDns && overlay.dns.useHosts);
  campus.setEnabled(true);
  settle();
  EXPECT_TRUE(toggle->property("checked").toBool());
  EXPECT_EQ(messages, std::vector<std::string>{"Campus network mode enabled and effective"});

  // Asked again and dismissed (as Escape does) after an earlier confirm: a no, nothing runs.
  campus.toggle(true);
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return confirm->property("opened").toBool(); }));
  QMetaObject::invokeMethod(confirm, "close");
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return !confirm->property("visible").toBool(); }));
  settle();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(HomeViewTest, TheCardsAndTheMorePageInChinese) {
  l10n::AppLocalizations::load({"zh", std::nullopt, "CN"});
  DashboardCards cards;
  cards.setTraffic({2048, 1536});
  cards.setLocalIp(std::string());
  cards.setDetection({false, std::nullopt});
  auto root = create(R"(
    import QtQuick
    import Quarn.Home
    DashboardPage {
      anchors.fill: parent
      storedCards: ["trafficUsage", "intranetIp", "networkDetection", "campusNetwork"]
    })");
  ASSERT_TRUE(root);
  root->setProperty("cardsModel", QVariant::fromValue(static_cast<QObject*>(&cards)));
  show(qobject_cast<QQuickItem*>(root.get()), 1000, 400);
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
  settle();
  QQuickItem* top = qobject_cast<QQuickItem*>(root.get());
  EXPECT_EQ(findItem(top, "intranetText")->property("text").toString(),
            l10n::appLocalizations().lookup("noNetwork"));
  EXPECT_NE(l10n::appLocalizations().lookup("noNetwork"), "No network");
  shoot("cards-zh-CN-1000");
  l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
}

// Each card under the banner is drawn through a texture of its own: on
// screen they look as drawn straight into the window, in the light and the
// dark scheme, and a change inside them (a new address) shows at once, as it
// would drawn straight. Software GL rounds the edges' coverage differently
// from one draw to the next by up to 4/255 at a few pixels; a stale texture,
// a blurred or a shifted text differ by far more.
TEST_F(HomeViewTest, TheCardsThroughTheirLayersLookAsDrawnStraightAndFollowAChange) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display (run by app_home_x11)";
  for (const bool dark : {false, true}) {
    widgets::widgetKit().setScheme(common::genColorScheme(0xFF1976D2, dark, enums::SchemeVariant::content),
                          enums::SchemeVariant::content);
    DashboardCards cards;
    cards.setLocalIp(std::string("192.168.1.20"));  // an address, not the lookup's spinner
    StartButtonModel model(debouncer, [](bool) { return QtFuture::makeReadyFuture(); });
    model.setSelector(true, true);
    model.setRunTime(61'000);
    auto root = showDashboard(R"(["trafficUsage", "outboundMode", "intranetIp", "tunButton", "systemProxyButton"])", cards);
    ASSERT_TRUE(root);
    root->setProperty("startModel", QVariant::fromValue(static_cast<QObject*>(&model)));
    EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
    QQuickItem* top = qobject_cast<QQuickItem*>(root.get());
    QQuickItem* grid = findItem(top, "cardGrid");
    QQuickItem* traffic = findItem(top, "card_trafficUsage");
    QQuickItem* mode = findItem(top, "card_outboundMode");
    QQuickItem* intranet = findItem(top, "card_intranetIp");
    ASSERT_TRUE(grid && traffic && mode && intranet);
    // The traffic card, which changes whenever anything flows, is drawn straight.
    ASSERT_FALSE(traffic->property("layered").toBool());
    ASSERT_TRUE(mode->property("layered").toBool());
    ASSERT_TRUE(intranet->property("layered").toBool());
    ASSERT_TRUE(findItem(top, "topCardLayer")->property("layered").toBool());
    // The grid, where nothing moves by itself (the account card's spinner is above it).
    const QRect area = grid->mapRectToScene(grid->boundingRect()).toAlignedRect();
    auto drawn = [&](bool throughLayers) {
      root->setProperty("cardsCached", throughLayers);
      settle();
      return window->grabWindow().copy(area);
    };
    const QImage straight = drawn(false);
    const QImage before = drawn(true);
    EXPECT_LE(widgets::largestDifference(before, straight), 4) << dark;

    // A card's texture drawn again for the change inside it; the traffic
    // card's change shows as it always has.
    const QRect intranetArea = intranet->mapRectToScene(intranet->boundingRect()).toAlignedRect().translated(-area.topLeft());
    cards.setLocalIp(std::string("10.20.30.40"));
    cards.setTraffic({5.0 * 1024 * 1024, 7.0 * 1024});
    EXPECT_TRUE(widgets::waitUntilSettled(window.get()));  // the ring's turn, the address's fade
    settle();
    const QImage after = window->grabWindow().copy(area);
    EXPECT_GT(widgets::largestDifference(before.copy(intranetArea), after.copy(intranetArea)), 100) << dark;
    EXPECT_GT(widgets::largestDifference(before, after), 100) << dark;
    EXPECT_LE(widgets::largestDifference(after, drawn(false)), 4) << dark;
    root->setProperty("cardsCached", true);
    settle();
    shoot(dark ? "dashboard-layer-dark-1000" : "dashboard-layer-light-1000");
  }
}

// The run time ticks on the start button only while it can be seen: under a
// sheet its label keeps the last time seen (a tick there would draw a frame
// nobody sees), and it shows the real time again once the sheet is gone.
TEST_F(HomeViewTest, TheRunTimeTicksOnlyWhileTheStartButtonIsSeen) {
  StartButtonModel model(debouncer, [](bool) { return QtFuture::makeReadyFuture(); });
  model.setSelector(true, true);
  model.setRunTime(61'000);
  auto root = create(kDashboard);
  ASSERT_TRUE(root);
  root->setProperty("startModel", QVariant::fromValue(static_cast<QObject*>(&model)));
  show(qobject_cast<QQuickItem*>(root.get()), 1000, 600);
  QQuickItem* top = qobject_cast<QQuickItem*>(root.get());
  std::function<bool(QQuickItem*, const QString&)> holds = [&](QQuickItem* at, const QString& text) {
    if (at->isVisible() && at->property("text").toString() == text) return true;
    for (QQuickItem* child : at->childItems())
      if (holds(child, text)) return true;
    return false;
  };
  auto labelShown = [&](const QString& text) { return holds(top, text); };
  EXPECT_TRUE(labelShown("00:01:01"));
  // Covered by a sheet of the frame's own (the node sheet), it stands still too.
  root->setProperty("covered", true);
  model.setRunTime(62'000);
  EXPECT_TRUE(labelShown("00:01:01"));
  root->setProperty("covered", false);
  EXPECT_TRUE(labelShown("00:01:02"));

  auto opener = sheetOpener();
  ASSERT_TRUE(opener);
  QMetaObject::invokeMethod(opener.get(), "open", Q_ARG(QVariant, QVariant::fromValue(root.get())));
  // Each tick under the sheet changes the model's label at once and the shown one not at all.
  for (std::int64_t t : {63'000, 64'000, 3'600'000}) {
    model.setRunTime(t);
    EXPECT_TRUE(labelShown("00:01:02")) << t;
    EXPECT_FALSE(labelShown(model.label())) << t;
  }
  QVariant closed;
  QMetaObject::invokeMethod(opener.get(), "close", Q_RETURN_ARG(QVariant, closed));
  EXPECT_TRUE(closed.toBool());
  EXPECT_TRUE(widgets::waitUntil([&] { return labelShown("01:00:00"); }));
  // A stop under a sheet shows once the sheet goes.
  QMetaObject::invokeMethod(opener.get(), "open", Q_ARG(QVariant, QVariant::fromValue(root.get())));
  model.setRunTime(std::nullopt);
  EXPECT_TRUE(labelShown("01:00:00"));
  QMetaObject::invokeMethod(opener.get(), "close", Q_RETURN_ARG(QVariant, closed));
  EXPECT_TRUE(widgets::waitUntil([&] { return labelShown("Open Connect"); }));
}

}  // namespace
}  // namespace app::home
