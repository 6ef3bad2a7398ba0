// The node card and its delay slot, drawn offscreen against a fake set of
// actions: taps choose, pin, un-pin or show the notice; the delay slot follows
// the value. With QUARN_SCREENSHOT_DIR set, the cards are saved as
// proxies-cards.png.
#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

#include "app/proxies/proxies_kit.h"
#include "app/proxies/fake_proxy_actions.h"
#include "app/widgets/qml_fixture.h"
#include "app/widgets/wait_until.h"

namespace app::proxies {
namespace {

class ProxyCardQmlTest : public widgets::SchemedQmlFixture {
 protected:
  void SetUp() override {
    SchemedQmlFixture::SetUp();
    registerProxies(engine);
    proxiesKit().setActions(&actions);
  }
  void TearDown() override { proxiesKit().setActions(nullptr); }

  static QQuickItem* find(QObject* root, const char* name) { return root->findChild<QQuickItem*>(name); }
  static void click(QQuickWindow* w, QQuickItem* item) {
    const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, c.toPoint());
  }

  testing::FakeProxyActions actions;
};

constexpr const char* kCards = R"qml(
  import QtQuick
  import Quarn.Proxies
  Rectangle {
    width: 620; height: 260
    color: "white"
    property alias select: select
    property alias auto: auto
    property alias balance: balance
    Grid {
      x: 8; y: 8; columns: 3; spacing: 8
      ProxyCard { objectName: "c1"; width: 196; groupName: "Proxy"; proxyName: "HK 01 \u{1F1ED}\u{1F1F0}"; proxyType: "Shadowsocks"; delay: 85; selectedName: "HK 01 \u{1F1ED}\u{1F1F0}" }
      ProxyCard { objectName: "c2"; width: 196; groupName: "Proxy"; proxyName: "JP 02 a rather long node name that wraps"; proxyType: "Trojan"; delay: 650 }
      ProxyCard { objectName: "c3"; width: 196; groupName: "Proxy"; proxyName: "US 03"; proxyType: "Vmess"; delay: -1 }
      ProxyCard { id: select; objectName: "c4"; width: 196; type: ProxyCard.Type.Shrink; groupName: "Proxy"; proxyName: "SG 04"; proxyType: "Vless"; delay: 0 }
      ProxyCard { id: auto; objectName: "c5"; width: 196; type: ProxyCard.Type.Shrink; groupName: "Auto"; groupType: "URLTest"; proxyName: "TW 05"; proxyType: "Hysteria2"; savedChoice: "TW 05"; selectedName: "TW 05" }
      ProxyCard { id: balance; objectName: "c6"; width: 196; type: ProxyCard.Type.Min; groupName: "Balance"; groupType: "LoadBalance"; proxyName: "KR 06"; proxyType: "Tuic"; proxyDesc: "Tuic" }
      ProxyCard { objectName: "c7"; width: 196; groupName: "Proxy"; proxyName: "Auto"; proxyType: "URLTest"; proxyDesc: "URLTest(TW 05)"; delay: 120 }
    }
  })qml";

TEST_F(ProxyCardQmlTest, TapsChooseAndTheDelaySlotFollowsTheValue) {
  auto root = create(kCards);
  ASSERT_TRUE(root);
  QQuickWindow* w = show(qobject_cast<QQuickItem*>(root.get()), 620, 260);
  EXPECT_TRUE(widgets::waitUntilSettled(w));  // the fade of the first delay texts

  const QImage image = w->grabWindow();
  ASSERT_FALSE(image.isNull());
  const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
  if (!dir.isEmpty()) {
    EXPECT_TRUE(image.save(QDir(dir).filePath("proxies-cards.png")));
  }

  // The delay slots: value, amber value, timeout, progress, bolt.
  QQuickItem* c1 = find(root.get(), "c1");
  ASSERT_TRUE(c1);
  EXPECT_TRUE(c1->property("selected").toBool());
  EXPECT_FALSE(find(root.get(), "c2")->property("selected").toBool());
  EXPECT_TRUE(find(find(root.get(), "c4"), "delayProgress"));
  EXPECT_TRUE(find(find(root.get(), "c6"), "delayBolt"));
  EXPECT_TRUE(find(find(root.get(), "c5"), "pinMark")->isVisible());
  EXPECT_FALSE(find(find(root.get(), "c1"), "pinMark")->isVisible());

  // A tap in a select group saves and sends the node.
  click(w, find(root.get(), "c4"));
  ASSERT_EQ(actions.calls.size(), 2u);
  EXPECT_EQ(actions.calls[0], "select Proxy=SG 04");
  EXPECT_EQ(actions.calls[1], "change Proxy=SG 04");
  actions.calls.clear();

  // The pinned node of a url-test group: the choice sent is "".
  actions.saved["Auto"] = "TW 05";
  click(w, find(root.get(), "c5"));
  ASSERT_EQ(actions.calls.size(), 2u);
  EXPECT_EQ(actions.calls[1], "change Auto=");
  actions.calls.clear();

  // A load-balance group only shows the notice.
  click(w, find(root.get(), "c6"));
  ASSERT_EQ(actions.calls.size(), 1u);
  EXPECT_EQ(actions.calls[0], "notice The current proxy group cannot be selected.");
  actions.calls.clear();

  // The bolt tests the node under the card's URL.
  click(w, find(find(root.get(), "c6"), "delayBolt"));
  ASSERT_EQ(actions.calls.size(), 1u);
  EXPECT_EQ(actions.calls[0], "test KR 06 @");
  actions.calls.clear();

  // A finished test redraws the slot: progress to value.
  root->property("select").value<QObject*>()->setProperty("delay", 42);
  EXPECT_TRUE(widgets::waitUntilSettled(w, [&] { return find(find(root.get(), "c4"), "delayLabel") != nullptr; }));
  QQuickItem* label = find(find(root.get(), "c4"), "delayLabel");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->property("text").toString(), "42 ms");
}

}  // namespace
}  // namespace app::proxies
