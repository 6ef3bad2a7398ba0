// The dashboard drawn: stopped and running, wide and narrow. With
// QUARN_SCREENSHOT_DIR set, each picture is saved there as home-<name>.png.
#include <QDir>
#include <QQmlContext>
#include <QTest>

#include <gtest/gtest.h>

#include "app/common/scheduler.h"
#include "app/home/home_kit.h"
#include "app/home/start_button.h"
#include "app/widgets/qml_fixture.h"

namespace app::home {
namespace {

class HomeViewTest : public widgets::SchemedQmlFixture {
 protected:
  void SetUp() override {
    SchemedQmlFixture::SetUp();
    static bool registered = false;
    if (!registered) registerHome(engine);
    registered = true;
  }
  QImage shoot(const char* name) {
    const QImage image = window->grabWindow();
    EXPECT_FALSE(image.isNull());
    const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) EXPECT_TRUE(image.save(QDir(dir).filePath(QString("home-%1.png").arg(name))));
    return image;
  }
  common::QtScheduler scheduler;
  common::Debouncer debouncer{scheduler};
};

constexpr const char* kDashboard = R"(
  import QtQuick
  import Quarn.Home
  DashboardPage {
    anchors.fill: parent
    subscriptionText: "Plan Pro · 12.5 GB of 100 GB used · expires 2027-01-31"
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
  QTest::qWait(300);  // the icon's 200 ms turn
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

}  // namespace
}  // namespace app::home
