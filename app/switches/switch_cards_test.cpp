// The mode and switch cards offscreen against fake actions. With
// QUARN_SCREENSHOT_DIR set, the cards are saved as switch-cards.png.
#include <QDir>
#include <QQmlContext>

#include <gtest/gtest.h>

#include "app/providers/providers.h"
#include "app/switches/switch_cards.h"
#include "app/views/config/network_controller.h"
#include "app/widgets/qml_fixture.h"
#include "app/widgets/wait_until.h"

namespace app::switches {
namespace {

// Records each call as text, such as "systemProxy on", and does nothing more. As it never calls
// setState, the tests can see that a press alone leaves the cards unchanged.
class FakeSwitchActions final : public SwitchActions {
 public:
  void changeMode(enums::Mode mode) override { calls.push_back("mode " + enums::toText(mode)); }
  void setTunEnable(bool on) override { calls.push_back(std::string("tun ") + (on ? "on" : "off")); }
  void setSystemProxy(bool on) override { calls.push_back(std::string("systemProxy ") + (on ? "on" : "off")); }
  void setVpnEnable(bool on) override { calls.push_back(std::string("vpn ") + (on ? "on" : "off")); }
  std::vector<std::string> calls;
};

class SwitchCardsTest : public widgets::SchemedQmlFixture {
 protected:
  // The cards object is shared by the whole process, so each test sets its actions and values
  // anew.
  void SetUp() override {
    SchemedQmlFixture::SetUp();
    registerSwitches(engine);
    // The controller is built on the values in `providers`, so a click on a sheet row can be read
    // back there.
    engine.rootContext()->setContextProperty("appNetworkConfig", &network);
    switchCards().setActions(&actions);
    // Starts in direct, a mode the card does not offer, so that neither row is selected at first.
    switchCards().setState(enums::Mode::direct, true, false, false);
  }
  // The shared cards outlive this fixture; without this they would keep a pointer to its destroyed
  // `actions`.
  void TearDown() override { switchCards().setActions(nullptr); }
  // By visual children too: the rows of a Repeater are not QObject children of the card.
  static QQuickItem* find(QObject* root, const char* name) {
    // The QObject tree is searched first, then the visual children depth first. Null means the
    // name is in neither.
    if (auto* found = root->findChild<QQuickItem*>(name)) return found;
    auto* item = qobject_cast<QQuickItem*>(root);
    if (!item) return nullptr;
    for (QQuickItem* child : item->childItems()) {
      if (child->objectName() == QLatin1String(name)) return child;
      if (QQuickItem* found = find(child, name)) return found;
    }
    return nullptr;
  }
  // `at` is in the item's own coordinates; a negative x, as in the default, means the centre.
  void click(QQuickItem* item, QPointF at = {-1, -1}) {
    if (at.x() < 0) at = QPointF(item->width() / 2, item->height() / 2);
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, item->mapToScene(at).toPoint());
    settle();
  }
  FakeSwitchActions actions;
  // The order of these members matters: `providers` is built from `global`, and `network` from
  // `providers`. They are destroyed in the reverse order.
  state::GlobalState global{state::Services{}};
  providers::AppProviders providers{global};
  views::config::NetworkController network{
      {providers.config.patchKorvoConfig, providers.config.networkSetting, providers.config.vpnSetting},
      [] { return QtFuture::makeReadyFuture(std::optional<bool>(false)); }};
};

TEST_F(SwitchCardsTest, ModeCardOffersSmartAndGlobalOnly) {
  const QVariantList modes = switchCards().modes();
  ASSERT_EQ(modes.size(), 2);
  EXPECT_EQ(modes[0].toMap()["label"].toString(), "Smart");
  EXPECT_EQ(modes[1].toMap()["label"].toString(), "Global");
  // A valid mode name that is not offered must not reach the actions.
  switchCards().chooseMode("direct");
  EXPECT_TRUE(actions.calls.empty());
  EXPECT_EQ(sheetItems("tun"), (QStringList{"TUNItem", "AutoSetSystemDnsItem", "TunStackItem"}));
  EXPECT_EQ(sheetItems("systemProxy"), (QStringList{"SystemProxyItem", "BypassDomainItem"}));
  EXPECT_EQ(sheetItems("vpn"), (QStringList{"VPNItem", "VpnSystemProxyItem", "TunStackItem"}));
}

TEST_F(SwitchCardsTest, CardsShowTheStoredValuesAndStoreChanges) {
  // The tun card's parent is the Column and the Column's parent the Rectangle, so
  // `parent.parent.opened` stores the signal's title and items on the root, where the test reads
  // them.
  auto root = create(R"qml(
    import QtQuick
    import Quarn.Kit
    import Quarn.Switches
    Rectangle {
      width: 560; height: 520
      color: Kit.colors.surface
      property string opened
      OutboundModeCard { objectName: "mode"; x: 8; y: 8; width: 260 }
      Column {
        x: 284; y: 8; spacing: 8
        SwitchCard { objectName: "tun"; width: 260; kind: "tun"; onOpenSheet: (t, items) => parent.parent.opened = t + ":" + items.join(",") }
        SwitchCard { objectName: "systemProxy"; width: 260; kind: "systemProxy" }
      }
    })qml");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 560, 520);
  // The first frames must be done before a picture is taken or a click is aimed at an item's
  // position.
  EXPECT_TRUE(widgets::waitUntilSettled(window.get()));
  const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
  if (!dir.isEmpty()) {
    EXPECT_TRUE(window->grabWindow().save(QDir(dir).filePath("switch-cards.png")));
  }

  // Direct mode: neither row selected; choosing one calls changeMode.
  QQuickItem* rule = find(root.get(), "mode_rule");
  QQuickItem* global = find(root.get(), "mode_global");
  ASSERT_TRUE(rule && global);
  EXPECT_FALSE(rule->property("selectedMode").toBool());
  EXPECT_FALSE(global->property("selectedMode").toBool());
  // The click reaches the fake and goes no further. The setState below plays the part of the app
  // reporting the stored mode, and the row becomes selected from that.
  click(global);
  ASSERT_EQ(actions.calls.size(), 1u);
  EXPECT_EQ(actions.calls[0], "mode Mode.global");
  switchCards().setState(enums::Mode::global, true, false, false);
  EXPECT_TRUE(global->property("selectedMode").toBool());

  // The switches show the stored values; a flip stores; a tap on the body opens the sheet.
  QQuickItem* tunSwitch = find(find(root.get(), "tun"), "switch");
  QQuickItem* proxySwitch = find(find(root.get(), "systemProxy"), "switch");
  EXPECT_TRUE(tunSwitch->property("checked").toBool());
  EXPECT_FALSE(proxySwitch->property("checked").toBool());
  // Cleared so that the count below covers the next click alone.
  actions.calls.clear();
  click(proxySwitch);
  ASSERT_EQ(actions.calls.size(), 1u);
  EXPECT_EQ(actions.calls[0], "systemProxy on");
  EXPECT_FALSE(proxySwitch->property("checked").toBool());  // until the stored value changes
  // Now the stored value says on, and the switch follows it.
  switchCards().setState(enums::Mode::global, true, true, false);
  EXPECT_TRUE(proxySwitch->property("checked").toBool());

  actions.calls.clear();
  // A point on the card's body, away from the switch: the sheet opens, no action is called and the
  // switch keeps its value.
  click(find(root.get(), "tun"), QPointF(30, 60));
  EXPECT_TRUE(actions.calls.empty());
  EXPECT_EQ(root->property("opened").toString(), "TUN:TUNItem,AutoSetSystemDnsItem,TunStackItem");
  EXPECT_TRUE(tunSwitch->property("checked").toBool());
  // The sheet itself is open, with its title and the Network page's three rows in order.
  EXPECT_TRUE(widgets::waitUntilSettled(window.get(), [&] { return find(window->contentItem(), "switchSheet") != nullptr; }));
  // Looked up from the window's content item, as the sheet need not lie under the created root.
  QQuickItem* sheet = find(window->contentItem(), "switchSheet");
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->property("title").toString(), "TUN");
  QStringList shown;
  // Each row carries its setting as an object in `item`; the title is read from there, in the
  // order the sheet should list them.
  for (const char* item : {"item_TUNItem", "item_AutoSetSystemDnsItem", "item_TunStackItem"}) {
    QQuickItem* row = find(sheet, item);
    ASSERT_TRUE(row) << item;
    shown << row->property("item").value<QObject*>()->property("title").toString();
  }
  EXPECT_EQ(shown, (QStringList{"TUN", "Auto set system DNS", "Stack mode"}));
  // A row writes its setting as the Network page's does.
  ASSERT_TRUE(providers.config.networkSetting.value().autoSetSystemDns);
  // The setting was on, as asserted above, so one click turns it off.
  click(find(sheet, "network_autoSetSystemDns"));
  EXPECT_FALSE(providers.config.networkSetting.value().autoSetSystemDns);
  // Still off here although the card shows TUN on: the card reads the values given to setState,
  // the sheet's row those in `providers`, and nothing in this test links the two.
  EXPECT_FALSE(providers.config.patchKorvoConfig.value().tun.enable);
  click(find(sheet, "network_tun"));
  EXPECT_TRUE(providers.config.patchKorvoConfig.value().tun.enable);
  // Taken at the end, so the picture shows the sheet open with both settings already changed.
  if (!dir.isEmpty()) {
    EXPECT_TRUE(window->grabWindow().save(QDir(dir).filePath("switch-card-sheet.png")));
  }
}

}  // namespace
}  // namespace app::switches
