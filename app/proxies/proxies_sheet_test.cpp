// The node selector card and the proxies sheet drawn offscreen over a view
// model fed by hand: the sheet opens at 85 %, shows the first group only,
// a choice there closes it, the empty state in direct mode. With
// QUARN_SCREENSHOT_DIR set, proxies-sheet.png and proxies-empty.png are saved.
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>

#include <map>

#include <gtest/gtest.h>

#include "app/proxies/fake_proxy_actions.h"
#include "app/proxies/proxies_kit.h"
#include "app/proxies/proxies_view_model.h"
#include "app/widgets/qml_fixture.h"
#include "app/widgets/wait_until.h"

namespace app::proxies {
namespace {

using enums::GroupType;
using models::Group;

// Gives the kit and the view model the same recording actions object, so a test finds the calls in
// one list whichever way they went.
class ProxiesSheetTest : public widgets::SchemedQmlFixture {
 protected:
  void SetUp() override {
    // The base set-up runs first because the registration below needs its engine.
    SchemedQmlFixture::SetUp();
    registerProxies(engine);
    proxiesKit().setActions(&actions);
    vm.setActions(&actions);
  }
  // The kit lives as long as the process, while actions dies with the fixture. Without this reset
  // the kit would keep a dangling pointer into the next test.
  void TearDown() override { proxiesKit().setActions(nullptr); }

  // Does nothing unless the environment variable is set. When it is, an image that cannot be
  // written fails the test.
  void save(QQuickWindow* w, const char* name) {
    const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
      EXPECT_TRUE(w->grabWindow().save(QDir(dir).filePath(name)));
    }
  }
  // Searches all descendants by object name and returns null when none matches, so callers check
  // the result before they rely on it.
  static QQuickItem* find(QObject* root, const char* name) { return root->findChild<QQuickItem*>(name); }

  // Builds two groups, with all 14 numbered nodes in the first. The saved choice is Node 12 while
  // the group's own record names Node 1, so a view that shows Node 12 must have read selectedMap.
  ProxiesSnapshot snapshot() {
    std::vector<models::Proxy> nodes;
    for (int i = 1; i <= 14; ++i) nodes.push_back({"Node " + std::to_string(i), i % 2 ? "Shadowsocks" : "Trojan"});
    Group proxy{GroupType::Selector, nodes, "Node 1", {}, {}, "", "Proxy"};
    Group other{GroupType::URLTest, {{"Node 3", "Trojan"}}, "Node 3", {}, {}, "", "Auto"};
    ProxiesSnapshot s;
    s.tab.groups = {proxy, other};
    s.tab.columns = 2;
    s.allGroups = s.tab.groups;
    s.selectedMap.set("Proxy", "Node 12");
    s.defaultTestUrl = "http://127.0.0.1:1/t";
    common::OrderedMap<std::string, std::optional<std::int64_t>> d;
    // One node for each kind of delay: 85 is a fast value, 650 a slow one, -1 a failed test and 0
    // a running one. The other nodes have no entry and count as untested.
    d.set("Node 12", 85);
    d.set("Node 2", 650);
    d.set("Node 4", -1);
    d.set("Node 6", 0);
    // The key has to equal defaultTestUrl, as delays are looked up by URL and would otherwise
    // appear as absent.
    s.delays.set("http://127.0.0.1:1/t", d);
    return s;
  }

  // Declared before vm and so destroyed after it, because the view model holds a pointer to this
  // object.
  testing::FakeProxyActions actions;
  ProxiesViewModel vm;
};

// The scene shared by the tests here. Its model starts as null and is set after creation, and
// backs counts the Escape presses that reach the window instead of the sheet.
constexpr const char* kScreen = R"qml(
  import QtQuick
  import Quarn.Kit
  import Quarn.Proxies
  Rectangle {
    id: root
    width: 640; height: 720
    color: Kit.colors.surface
    property var model: null
    property alias sheet: sheet
    // The window's back shortcut, as the root view has it.
    property int backs: 0
    Shortcut { sequences: [StandardKey.Back, "Escape"]; onActivated: root.backs++ }
    NodeSelectorCard { objectName: "selectorCard"; x: 16; y: 16; width: 360; model: root.model; onOpenSheet: sheet.open() }
    ProxiesSheet { id: sheet; objectName: "sheet"; model: root.model }
  })qml";

TEST_F(ProxiesSheetTest, OpensAt85PercentShowsTheFirstGroupAndClosesOnAChoice) {
  vm.setSnapshot(snapshot());
  auto root = create(kScreen);
  ASSERT_TRUE(root);
  root->setProperty("model", QVariant::fromValue(static_cast<QObject*>(&vm)));
  QQuickWindow* w = show(qobject_cast<QQuickItem*>(root.get()), 640, 720);

  QQuickItem* card = find(root.get(), "selectorCard");
  ASSERT_TRUE(card);
  EXPECT_EQ(find(card, "selectorSubtitle")->property("plainText").toString(), "Node 12");
  // The point is given inside the card and mapped to the scene, so the click still lands if the
  // card is moved.
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, card->mapToScene(QPointF(100, 30)).toPoint());
  QObject* sheet = root->property("sheet").value<QObject*>();
  ASSERT_TRUE(sheet);
  // Until the entry has finished and the grid has jumped to the selection.
  EXPECT_TRUE(widgets::waitUntilSettled(w, [&] { return sheet->property("progress").toDouble() == 1; }));
  EXPECT_TRUE(sheet->property("opened").toBool());
  QQuickItem* panel = find(root.get(), "sheetPanel");
  // The window is 720 high, so the panel should be 612.
  EXPECT_DOUBLE_EQ(panel->height(), 720 * 0.85);

  // The first group only, scrolled so that the selected node's row is in view.
  auto* grid = root->findChild<QObject*>("proxiesGrid");
  ASSERT_TRUE(grid);
  // The grid would hold 15 entries if the node of the second group were added to it.
  EXPECT_EQ(grid->property("count").toInt(), 14);
  // With two columns, Node 12 is in the sixth row, so bringing it into view has to move the grid
  // away from 0.
  EXPECT_GT(grid->property("contentY").toDouble(), 0);
  save(w, "proxies-sheet.png");

  // The latency button reports in the status line.
  QQuickItem* latency = find(root.get(), "latencyButton");
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, latency->mapToScene(QPointF(20, 20)).toPoint());
  // This has to stop the test on failure, because calling back() on an empty list is undefined.
  ASSERT_FALSE(actions.calls.empty());
  // Searching backwards from position 0 tests for a prefix: it checks that the names come in group
  // order without spelling out all 14.
  EXPECT_EQ(actions.calls.back().rfind("test Node 1 Node 2", 0), 0u);
  EXPECT_TRUE(widgets::waitUntil([&] { return find(root.get(), "statusText")->property("text").toString() == "Node test completed"; }));
  EXPECT_EQ(find(root.get(), "statusText")->property("text").toString(), "Node test completed");

  // A choice in the first group (as the engine reports it back) closes the sheet 200 ms later.
  ProxiesSnapshot chosen = snapshot();
  chosen.selectedMap.set("Proxy", "Node 3");
  QElapsedTimer since;
  // The timer starts before the new snapshot is set, so the measured time covers the whole delay
  // before closing.
  since.start();
  vm.setSnapshot(chosen);
  // The sheet must still be open right after the choice, which shows that the closing is delayed.
  EXPECT_TRUE(sheet->property("opened").toBool());
  EXPECT_TRUE(widgets::waitUntil([&] { return !sheet->property("opened").toBool(); }));
  // The bound is half of the expected 200 ms, which leaves room for an inexact timer but still
  // catches a sheet that closes at once.
  EXPECT_GE(since.elapsed(), 100) << "still open 100 ms after the choice";
  EXPECT_FALSE(sheet->property("opened").toBool());
}

// 20,000 nodes: the grid makes the cards in view, and a new snapshot (a
// delay measured, a node added, the list reordered) changes its rows in
// place, so the cards on screen stay the same objects.
TEST_F(ProxiesSheetTest, TwentyThousandNodesShowTheRowsInViewAndNewSnapshotsChangeThemInPlace) {
  ProxiesSnapshot s = snapshot();
  std::vector<models::Proxy> nodes;
  for (int i = 0; i < 20000; ++i) nodes.push_back({"Node " + std::to_string(i), "Trojan"});
  s.tab.groups[0].all = nodes;
  // The snapshot holds two separate copies of the groups, so each edit of tab.groups has to be
  // copied over to keep them equal.
  s.allGroups = s.tab.groups;
  // Node 0 is in the first row, so the sheet opens at the top and the later edits near the start
  // of the list fall among the visible cards.
  s.selectedMap.set("Proxy", "Node 0");
  vm.setSnapshot(s);
  auto root = create(kScreen);
  ASSERT_TRUE(root);
  root->setProperty("model", QVariant::fromValue(static_cast<QObject*>(&vm)));
  QQuickWindow* w = show(qobject_cast<QQuickItem*>(root.get()), 640, 720);
  QObject* sheet = root->property("sheet").value<QObject*>();
  QMetaObject::invokeMethod(sheet, "open");
  EXPECT_TRUE(widgets::waitUntilSettled(w, [&] { return sheet->property("progress").toDouble() == 1; }));
  auto* grid = root->findChild<QQuickItem*>("proxiesGrid");
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->property("count").toInt(), 20000);
  // Collects the visible cards by node name. The QPointer turns null when its card is destroyed,
  // so a deleted card can be told from a kept one later.
  auto cards = [&] {
    std::map<QString, QPointer<QQuickItem>> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      const QString name = item->property("proxyName").toString();
      // Items without a proxy name are not cards and hidden ones are not on screen, so both are
      // skipped, but their children are still visited.
      if (!name.isEmpty() && item->isVisible()) out[name] = item;
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(grid);
    return out;
  };
  const auto before = cards();
  EXPECT_GT(before.size(), 0u);
  // The bound is loose on purpose of scale: far above the roughly twenty cards in view and far
  // below the 20,000 that would exist if each node had one.
  EXPECT_LT(before.size(), 200u) << "cards made for a sheet that shows about twenty";
  const QObject* model = grid->property("model").value<QObject*>();
  ASSERT_TRUE(model);

  common::OrderedMap<std::string, std::optional<std::int64_t>> d;
  // The first new snapshot changes only a delay and leaves the order of the nodes alone.
  d.set("Node 1", 120);
  s.delays.set("http://127.0.0.1:1/t", d);
  vm.setSnapshot(s);
  s.tab.groups[0].all.insert(s.tab.groups[0].all.begin(), models::Proxy{"Node new", "Trojan"});
  // After the insertion, positions 5 and 6 hold Node 4 and Node 5, so this swap puts Node 5 first.
  // The second snapshot therefore contains both an added row and a moved one.
  std::swap(s.tab.groups[0].all[5], s.tab.groups[0].all[6]);
  s.allGroups = s.tab.groups;
  vm.setSnapshot(s);
  EXPECT_TRUE(widgets::waitUntilSettled(w));
  // The same pointer means that the grid's model was updated. A replaced model would make the grid
  // build its cards again.
  EXPECT_EQ(grid->property("model").value<QObject*>(), model) << "the same model, changed in place";
  EXPECT_EQ(grid->property("count").toInt(), 20001);
  const auto after = cards();
  int kept = 0;
  // A card counts as kept only if it still exists and the same object still shows the same name.
  // One reused for another node does not count.
  for (const auto& [name, card] : before) kept += card && after.count(name) && after.at(name) == card;
  // Only more than half is required, because the added row can push some cards out of view.
  EXPECT_GT(kept, static_cast<int>(before.size()) / 2) << "cards in view kept across the new snapshots";
  ASSERT_TRUE(after.count("Node 1"));
  // Node 1 has moved one place down by now, and its measured delay has to follow it.
  EXPECT_EQ(after.at("Node 1")->property("delay").toLongLong(), 120);
  save(w, "proxies-sheet-20000.png");
}

TEST_F(ProxiesSheetTest, EscapeClosesTheSheetOnlyAndTheButtonsShowTheirWholeLabels) {
  vm.setSnapshot(snapshot());
  auto root = create(kScreen);
  ASSERT_TRUE(root);
  root->setProperty("model", QVariant::fromValue(static_cast<QObject*>(&vm)));
  QQuickWindow* w = show(qobject_cast<QQuickItem*>(root.get()), 640, 720);
  QObject* sheet = root->property("sheet").value<QObject*>();
  QMetaObject::invokeMethod(sheet, "open");
  EXPECT_TRUE(widgets::waitUntilSettled(w, [&] { return sheet->property("progress").toDouble() == 1; }));

  // "Renew subscription" whole at this width: its label is not elided.
  for (const char* name : {"renewButton", "latencyButton"}) {
    QQuickItem* button = find(root.get(), name);
    ASSERT_TRUE(button) << name;
    QQuickItem* label = nullptr;
    // The label is found by what it is and not by its object name: it has a truncated property,
    // and its text equals the button's label.
    for (QQuickItem* t : button->findChildren<QQuickItem*>())
      if (t->property("truncated").isValid() && t->property("text").toString() == button->property("label").toString()) label = t;
    ASSERT_TRUE(label) << name;
    EXPECT_FALSE(label->property("truncated").toBool()) << name << " " << label->property("text").toString().toStdString();
  }
  save(w, "proxies-sheet-header.png");

  // The sheet takes the first Escape. It counts as closed at once, while its closing movement
  // still runs, and backs stays 0 because the key did not reach the window.
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_FALSE(sheet->property("opened").toBool());
  EXPECT_EQ(root->property("backs").toInt(), 0);
  // Waiting for progress 0 makes sure that the second Escape meets a sheet that is fully closed.
  EXPECT_TRUE(widgets::waitUntilSettled(w, [&] { return sheet->property("progress").toDouble() == 0; }));
  // With the sheet closed, Escape is the window's again.
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_EQ(root->property("backs").toInt(), 1);
}

// Each opening puts the selected node's row 8 below the grid's top edge; a
// row near the end opens the grid at its end.
TEST_F(ProxiesSheetTest, EachOpeningShowsTheSelectedRowEightBelowTheTopOrTheEnd) {
  ProxiesSnapshot s = snapshot();
  std::vector<models::Proxy> nodes;
  // Forty nodes in two columns make twenty rows, enough to tell a row placed at the top from a
  // grid stopped at its end.
  for (int i = 1; i <= 40; ++i) nodes.push_back({"Node " + std::to_string(i), "Trojan"});
  s.tab.groups[0].all = nodes;
  s.allGroups = s.tab.groups;
  vm.setSnapshot(s);
  auto root = create(kScreen);
  ASSERT_TRUE(root);
  root->setProperty("model", QVariant::fromValue(static_cast<QObject*>(&vm)));
  QQuickWindow* w = show(qobject_cast<QQuickItem*>(root.get()), 640, 720);
  QObject* sheet = root->property("sheet").value<QObject*>();
  auto* grid = root->findChild<QQuickItem*>("proxiesGrid");
  ASSERT_TRUE(grid);
  // Waits for the full entry and a settled window, because a position read during the movement
  // would not be the final one.
  auto openAndSettle = [&] {
    QMetaObject::invokeMethod(sheet, "open");
    EXPECT_TRUE(widgets::waitUntilSettled(w, [&] { return sheet->property("progress").toDouble() == 1; }));
  };
  auto closeAndSettle = [&] {
    QMetaObject::invokeMethod(sheet, "close");
    EXPECT_TRUE(widgets::waitUntilSettled(w, [&] { return sheet->property("progress").toDouble() == 0; }));
  };
  // Where the card of `name` starts below the grid's top edge, or nothing.
  auto cardTop = [&](const QString& name) -> std::optional<double> {
    // Searches depth first for a visible card with this name. It is a std::function because a
    // lambda held by auto cannot simply call itself by name.
    std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* item) -> QQuickItem* {
      if (item->property("proxyName").toString() == name && item->isVisible()) return item;
      for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = find(child)) return found;
      return nullptr;
    };
    QQuickItem* card = find(grid);
    // The grid makes cards only around the visible area, so a selected node that was not scrolled
    // into view may have no card at all.
    if (!card) return std::nullopt;
    // Measured from the grid's own top edge and not within its scrolled content, so the result
    // includes the scroll position.
    return card->mapToItem(grid, QPointF(0, 0)).y();
  };
  struct Case {
    const char* selected;
    bool atEnd;
  };
  // Node 12 is in the middle, Node 1 in the first row and Node 39 in the last. The last row cannot
  // come up to the top, so the grid stops at its end.
  for (const Case c : {Case{"Node 12", false}, Case{"Node 1", false}, Case{"Node 39", true}}) {
    s.selectedMap.set("Proxy", c.selected);
    // The selection changes while the sheet is closed, because a new choice in an open sheet would
    // close it again.
    vm.setSnapshot(s);
    openAndSettle();
    // The largest scroll position: a content height of 1600 in a grid 500 high gives 1600 + 16 +
    // 96 - 500 - 16 = 1196.
    const double maxY = grid->property("contentHeight").toDouble() + 16 + 96 - grid->height() - 16;
    if (c.atEnd) {
      EXPECT_DOUBLE_EQ(grid->property("contentY").toDouble(), maxY) << c.selected;
    } else {
      // Checked first, because the next line dereferences the result.
      ASSERT_TRUE(cardTop(c.selected)) << c.selected;
      EXPECT_DOUBLE_EQ(*cardTop(c.selected), 8) << c.selected;
    }
    if (std::string(c.selected) == "Node 12") save(w, "proxies-sheet-selected-row.png");
    // The user scrolls away; the next opening jumps again.
    grid->setProperty("contentY", 0);
    closeAndSettle();
  }
}

TEST_F(ProxiesSheetTest, DirectModeShowsTheEmptyState) {
  ProxiesSnapshot s = snapshot();
  // Only the tab's groups are cleared while allGroups keeps both, so the empty state has to follow
  // the groups shown in the current mode and not the full list.
  s.tab.groups.clear();
  vm.setSnapshot(s);
  auto root = create(kScreen);
  ASSERT_TRUE(root);
  root->setProperty("model", QVariant::fromValue(static_cast<QObject*>(&vm)));
  QQuickWindow* w = show(qobject_cast<QQuickItem*>(root.get()), 640, 720);
  QMetaObject::invokeMethod(root->property("sheet").value<QObject*>(), "open");
  // Looks the sheet up again on each poll and waits for its entry to finish, so the visibility
  // check does not run halfway through.
  EXPECT_TRUE(widgets::waitUntilSettled(w, [&] { return root->property("sheet").value<QObject*>()->property("progress").toDouble() == 1; }));
  QQuickItem* empty = find(root.get(), "proxiesEmpty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->property("label").toString(), "No Proxies at the moment");
  // With no group to show, the card asks for an update even though selectedMap still names Node
  // 12.
  EXPECT_EQ(find(root.get(), "selectorSubtitle")->property("plainText").toString(), "Click to update nodes");
  save(w, "proxies-empty.png");
}

}  // namespace
}  // namespace app::proxies
