// The second kit drawn: sheets, the list page, the super grid, the palette
// picker and the donut chart. With QUARN_SCREENSHOT_DIR set, each picture is
// saved there as kit-<name>.png (scripts/screenshots.sh runs this under Xvfb,
// where the blur is drawn too).
#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "app/widgets/donut.h"
#include "app/widgets/qml_fixture.h"
#include "app/widgets/wait_until.h"

namespace app::widgets {
namespace {

class ScreensTest : public SchemedQmlFixture {
 protected:
  QImage shoot(const char* name) {
    const QImage image = window->grabWindow();
    EXPECT_FALSE(image.isNull());
    const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
      EXPECT_TRUE(image.save(QDir(dir).filePath(QString("kit-%1.png").arg(name))));
    }
    return image;
  }
  static QVariant call(QObject* o, const char* method) {
    QVariant out;
    QMetaObject::invokeMethod(o, method, Q_RETURN_ARG(QVariant, out));
    return out;
  }
  /// A 120 px ring at upload 1000 beside download 5000 on white, shown and settled (null
  /// when it did not come up); `root` keeps the scene.
  DonutChart* showRing(std::unique_ptr<QObject>& root) {
    root = create(R"(
      import QtQuick
      import Quarn.Widgets
      Rectangle {
        anchors.fill: parent
        color: "white"
        property alias ring: ring
        DonutChart { id: ring; width: 120; height: 120; segments: [{ value: 1000, color: "#1976D2" }, { value: 5000, color: "#F57C00" }] }
      })");
    if (!root || !waitUntilSettled(show(qobject_cast<QQuickItem*>(root.get()), 120, 120))) return nullptr;
    return root->property("ring").value<DonutChart*>();
  }
};

constexpr const char* kSettings = R"(
  import QtQuick
  import QtQuick.Controls
  import Quarn.Kit
  import Quarn.Widgets
  Rectangle {
    id: root
    anchors.fill: parent
    color: Kit.colors.surface
    property bool tun: true
    function sheet() { return Popups.showSheet(root, content, {}, r => {}) }
    Column {
      id: column
      width: Math.min(parent.width, 560)
      ListHeader { width: parent.width; title: "General" }
      ListItem { width: parent.width; title: "TUN mode"; subtitle: "Route every app through the proxy"
                 delegate: ({ type: "switch", value: root.tun, onChanged: v => root.tun = v }) }
      ListItem { width: parent.width; title: "Mixed port"; subtitle: "7890"
                 delegate: ({ type: "input", title: "Mixed port", value: "7890", onChanged: r => {} }) }
      ListItem { width: parent.width; title: "Log level"; subtitle: "info"
                 delegate: ({ type: "options", title: "Log level", options: ["debug", "info"], value: "info", onChanged: r => {} }) }
      ListItem { width: parent.width; title: "Bypass domains"; delegate: ({ type: "open", page: null }) }
    }
    Component {
      id: content
      AdaptiveSheetScaffold {
        title: "Network"
        Column {
          width: parent.width
          ListItem { width: parent.width; title: "System proxy"; delegate: ({ type: "switch", value: true, onChanged: v => {} }) }
          ListItem { width: parent.width; title: "IPv6"; delegate: ({ type: "switch", value: false, onChanged: v => {} }) }
          ListItem { width: parent.width; title: "Allow LAN"; subtitle: "Others may use the port"
                     delegate: ({ type: "switch", value: false, onChanged: v => {} }) }
        }
      }
    }
  })";

TEST_F(ScreensTest, SideAndBottomSheets) {
  auto root = create(kSettings);
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 1000, 600);
  QObject* side = call(root.get(), "sheet").value<QObject*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return side->property("progress").toDouble() == 1; }, 3000));
  EXPECT_TRUE(waitUntilSettled(window.get()));
  const QImage wide = shoot("side-sheet-1000");
  // Left of the sheet the page is dimmed by black at 54 %; the sheet is the surface colour.
  const QColor surface = QColor::fromRgba(widgetKit().scheme()->scheme().surface);
  const QColor dimmed = wide.pixelColor(600, 590);
  EXPECT_NEAR(dimmed.red(), surface.red() * 0.46, 4);
  EXPECT_EQ(wide.pixelColor(990, 590).rgb(), surface.rgb());
  QMetaObject::invokeMethod(side, "close", Q_ARG(QVariant, QVariant()));
  EXPECT_TRUE(waitUntilSettled(window.get()));
  // The same in the dark scheme: every part reads the kit's colours.
  widgetKit().setScheme(common::genColorScheme(0xFF1976D2, true, enums::SchemeVariant::content),
                        enums::SchemeVariant::content);
  QObject* dark = call(root.get(), "sheet").value<QObject*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dark->property("progress").toDouble() == 1; }, 3000));
  EXPECT_TRUE(waitUntilSettled(window.get()));
  const QImage night = shoot("side-sheet-dark-1000");
  EXPECT_EQ(night.pixelColor(990, 590).rgb(), QColor::fromRgba(widgetKit().scheme()->scheme().surface).rgb());
  QMetaObject::invokeMethod(dark, "close", Q_ARG(QVariant, QVariant()));
  EXPECT_TRUE(waitUntilSettled(window.get()));
  widgetKit().setScheme(common::genColorScheme(0xFF1976D2, false, enums::SchemeVariant::content),
                        enums::SchemeVariant::content);
  window->resize(500, 600);
  settle();
  QObject* bottom = call(root.get(), "sheet").value<QObject*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return bottom->property("progress").toDouble() == 1; }, 3000));
  EXPECT_TRUE(waitUntilSettled(window.get()));
  shoot("bottom-sheet-500");
}

TEST_F(ScreensTest, OptionsDialogAndOpenContainerMidway) {
  auto root = create(kSettings);
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 420, 600);
  QList<QQuickItem*> rows;
  for (QQuickItem* i : root->findChildren<QQuickItem*>())
    if (i->property("delegate").isValid() && i->property("kind").isValid() && i->parentItem() &&
        i->parentItem()->parentItem() == root.get())
      rows << i;
  ASSERT_EQ(rows.size(), 4);
  auto openDialog = [&] {
    for (QObject* o : window->findChildren<QObject*>())
      if (o->inherits("QQuickDialog") && o->property("opened").toBool()) return o;
    return static_cast<QObject*>(nullptr);
  };
  QMetaObject::invokeMethod(rows[2], "activate");  // the log level's options
  EXPECT_TRUE(waitUntilSettled(window.get(), [&] { return openDialog() != nullptr; }));
  shoot("options-dialog");
  for (QObject* o : window->findChildren<QObject*>())
    if (o->inherits("QQuickDialog") && o->property("opened").toBool()) QMetaObject::invokeMethod(o, "close");
  EXPECT_TRUE(waitUntilSettled(window.get(), [&] { return openDialog() == nullptr; }));
  // The bypass row grows into its page: held at 40 %, the page has just faded in over the surface.
  rows[3]->setProperty("delegate", QVariantMap{{"type", "open"}, {"title", "Bypass domains"}, {"wrap", true}});
  QMetaObject::invokeMethod(rows[3], "activate");
  QObject* route = nullptr;
  for (QObject* o : window->contentItem()->findChildren<QObject*>())
    if (o->property("pageOpacity").isValid()) route = o;
  ASSERT_TRUE(route);
  QMetaObject::invokeMethod(route, "hold", Q_ARG(QVariant, 0.4));
  settle();
  EXPECT_DOUBLE_EQ(route->property("pageOpacity").toDouble(), 1);
  shoot("open-container-40");
}

TEST_F(ScreensTest, ListPage) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Kit
    import Quarn.Widgets
    Rectangle {
      anchors.fill: parent
      color: Kit.colors.surface
      AdaptiveSheetScaffold {
        anchors.fill: parent
        sheetType: Sheets.Page
        title: "Bypass domains"
        ListInputPage {
          anchors.fill: parent
          title: "Bypass domains"
          items: ["localhost", "*.local", "127.0.0.0/8", "192.168.0.0/16"]
          onChanged: l => items = l
        }
      }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 420, 560);
  EXPECT_TRUE(waitUntilSettled(window.get()));
  shoot("list-page");
}

TEST_F(ScreensTest, SuperGridMidDragAndDelete) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Kit
    import Quarn.Widgets
    Rectangle {
      anchors.fill: parent
      color: Kit.colors.surface
      property alias grid: grid
      SuperGrid {
        id: grid
        x: 16; y: 24
        width: parent.width - 32
        crossAxisCount: 4
        mainAxisSpacing: 16
        crossAxisSpacing: 16
        items: [
          { key: "Traffic", crossAxisCellCount: 4, mainAxisCellCount: 2, tone: "#1976D2" },
          { key: "Mode", crossAxisCellCount: 2, mainAxisCellCount: 1, tone: "#388E3C" },
          { key: "TUN", crossAxisCellCount: 1, mainAxisCellCount: 1, tone: "#F57C00" },
          { key: "Proxy", crossAxisCellCount: 1, mainAxisCellCount: 1, tone: "#7B1FA2" },
          { key: "Network", crossAxisCellCount: 2, mainAxisCellCount: 1, tone: "#C2185B" },
          { key: "Intranet", crossAxisCellCount: 2, mainAxisCellCount: 1, tone: "#00796B" }
        ]
        cardDelegate: Component {
          Item {
            Rectangle { x: 12; y: 12; width: 10; height: 10; radius: 5; color: card ? card.tone : "grey" }
            Text { x: 30; y: 8; text: card ? card.key : ""; font: Kit.textTheme.titleSmall; color: Kit.colors.onSurface }
          }
        }
      }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 520, 520);
  QObject* grid = root->property("grid").value<QObject*>();
  auto* st = grid->property("st").value<QObject*>();
  // The cards sit where the spanning grid puts them: the wide card first, then Mode, TUN and Proxy on one row.
  auto* layout = grid->property("layout").value<QQuickItem*>();
  ASSERT_TRUE(layout);
  const double unit = (layout->width() + 16) / 4;
  auto cell = [&](int i) {
    QVariant c;
    QMetaObject::invokeMethod(grid, "cell", Q_RETURN_ARG(QVariant, c), Q_ARG(QVariant, i));
    return c.value<QQuickItem*>();
  };
  EXPECT_NEAR(cell(2)->x(), 2 * unit, 1e-6);
  EXPECT_NEAR(cell(2)->y(), 2 * unit, 1e-6);
  EXPECT_NEAR(cell(4)->y(), 3 * unit, 1e-6);
  // Drag TUN by the pointer onto Network and hold it there: 600 ms later the others slide.
  const QPoint from = cell(2)->mapToScene({cell(2)->width() / 2, cell(2)->height() / 2}).toPoint();
  const QPoint to = cell(4)->mapToScene({cell(4)->width() / 2, cell(4)->height() / 2}).toPoint();
  QTest::mousePress(window.get(), Qt::LeftButton, {}, from);
  for (int i = 1; i <= 10; ++i) {
    QTest::mouseMove(window.get(), from + (to - from) * i / 10);
    QTest::qWait(10);
  }
  EXPECT_EQ(st->property("dragIndex").toInt(), 2);
  // The others slide once the card was held still long enough.
  ASSERT_TRUE(waitUntil([&] { return st->property("targetPosition").toInt() == 4; }));
  const int held = st->property("frame").toInt();
  EXPECT_TRUE(waitUntil([&] { return st->property("frame").toInt() > held; }));  // sliding
  shoot("super-grid-preview");
  EXPECT_TRUE(waitUntilSettled(window.get()));
  QTest::mouseRelease(window.get(), Qt::LeftButton, {}, to);
  EXPECT_TRUE(st->property("dropping").toBool());
  const int released = st->property("frame").toInt();
  EXPECT_TRUE(waitUntil([&] { return st->property("frame").toInt() > released; }));  // under way
  shoot("super-grid-flight");
  ASSERT_TRUE(waitUntil([&] { return !st->property("dropping").toBool(); }));
  QStringList order;
  for (const QVariant& v : st->property("items").toList()) order << v.toMap().value("key").toString();
  EXPECT_EQ(order, (QStringList{"Traffic", "Mode", "Proxy", "Network", "TUN", "Intranet"}));
  settle();
  shoot("super-grid-after");
}

// The grid in edit mode: each card's close mark is a filled icon button of
// 24 x 24 whose close icon is 20 across inside insets of 2; beside it, a
// settings section of the second layout, its rows square cards each clipped
// at radius 4 inside the group's radius 14.
TEST_F(ScreensTest, SuperGridCloseMarksAndSectionRows) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Kit
    import Quarn.Widgets
    Rectangle {
      id: root
      anchors.fill: parent
      color: Kit.colors.surface
      property alias grid: grid
      property Item section: null
      SuperGrid {
        id: grid
        x: 16; y: 24
        width: 300
        crossAxisCount: 2
        mainAxisSpacing: 16
        crossAxisSpacing: 16
        items: [{ key: "Mode", crossAxisCellCount: 1, mainAxisCellCount: 1 },
                { key: "TUN", crossAxisCellCount: 1, mainAxisCellCount: 1 }]
        cardDelegate: Component {
          Text { x: 12; y: 8; text: card ? card.key : ""; font: Kit.textTheme.titleSmall; color: Kit.colors.onSurface }
        }
      }
      Item {
        id: host
        x: 340; y: 24
        width: 260
        height: 300
      }
      Component { id: row; ListItem { title: "Row" } }
      Component.onCompleted: {
        const items = []
        for (const t of ["Mixed port", "Allow LAN", "IPv6"]) items.push(row.createObject(null, { title: t }))
        section = Sections.generateSectionV2(items, "General")
        section.parent = host
        section.width = Qt.binding(() => host.width)
      }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 620, 360);
  settle();
  QObject* grid = root->property("grid").value<QObject*>();
  for (int i = 0; i < 2; ++i) {
    QVariant c;
    QMetaObject::invokeMethod(grid, "cell", Q_RETURN_ARG(QVariant, c), Q_ARG(QVariant, i));
    auto* cell = c.value<QQuickItem*>();
    ASSERT_TRUE(cell);
    auto* mark = cell->findChild<QQuickItem*>("closeMark");
    auto* icon = cell->findChild<QQuickItem*>("closeIcon");
    ASSERT_TRUE(mark && icon);
    EXPECT_TRUE(mark->isVisible());
    EXPECT_EQ(mark->size(), QSizeF(24, 24));
    EXPECT_EQ(icon->size(), QSizeF(20, 20));
    EXPECT_EQ(icon->mapToItem(mark, QPointF(0, 0)), QPointF(2, 2)) << "insets of 2";
    // 8 above the card's top and 8 beyond its right edge (before the wobble turns the card).
    EXPECT_NEAR(mark->x() + mark->width(), mark->parentItem()->width() + 8, 1e-6);
    EXPECT_NEAR(mark->y(), -8, 1e-6);
    EXPECT_EQ(mark->parentItem()->width(), cell->width());
  }
  auto* section = root->property("section").value<QQuickItem*>();
  ASSERT_TRUE(section);
  // Items a repeater made have no object parent: walk the item tree.
  QList<QQuickItem*> rows;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    for (QQuickItem* child : item->childItems()) {
      if (child->objectName() == "sectionItem") rows << child;
      walk(child);
    }
  };
  walk(section);
  ASSERT_EQ(rows.size(), 3);
  for (QQuickItem* r : rows) {
    EXPECT_DOUBLE_EQ(r->property("radius").toDouble(), 4);
    QQuickItem* card = nullptr;
    std::function<void(QQuickItem*)> findCard = [&](QQuickItem* item) {
      for (QQuickItem* child : item->childItems()) {
        if (child->objectName() == "sectionCard") card = child;
        if (!card) findCard(child);
      }
    };
    findCard(r);
    ASSERT_TRUE(card);
    EXPECT_DOUBLE_EQ(card->property("radius").toDouble(), 0);
    EXPECT_EQ(card->size(), r->size());
  }
  settle();
  shoot("super-grid-edit-and-section-v2");
}

TEST_F(ScreensTest, PalettePicker) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Rectangle {
      anchors.fill: parent
      color: "white"
      property alias palette: palette
      Palette { id: palette; width: 250; height: 250; color: Qt.rgba(0.2, 0.6, 0.9, 0.5) }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 250, 250);
  // A tap on the ring straight below the centre: hue 90, alpha kept.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(125, 240));
  settle();
  auto* palette = root->property("palette").value<QObject*>();
  const QColor picked = palette->property("color").value<QColor>();
  EXPECT_NEAR(picked.hsvHueF() * 360, 90, 1);
  EXPECT_NEAR(picked.alphaF(), 0.5, 0.01);
  const QImage image = shoot("palette");
  // The ring: red at 3 o'clock, chartreuse at 6 o'clock, cyan at 9.
  auto hueAt = [&](int x, int y) { return image.pixelColor(x, y).hsvHueF() * 360; };
  EXPECT_NEAR(hueAt(125 + 115, 125 - 12), 354, 8);  // just above 3 o'clock, past the thumb
  EXPECT_NEAR(hueAt(125 - 115, 125), 180, 3);
  EXPECT_NEAR(hueAt(125 + 25, 125 + 112), 77, 4);  // beside the thumb at 6 o'clock
}

TEST_F(ScreensTest, DonutChart) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Rectangle {
      anchors.fill: parent
      color: "white"
      property alias equal: equal
      Row {
        spacing: 20
        DonutChart { id: equal; width: 120; height: 120; segments: [{ value: 0, color: "#1976D2" }, { value: 0, color: "#F57C00" }] }
        DonutChart { width: 120; height: 120; segments: [{ value: 3e9, color: "#1976D2" }, { value: 4e8, color: "#F57C00" }] }
      }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 260, 120);
  const QImage image = shoot("donut");
  // Two zeros: the right half one colour, the left the other, the gap at 12 o'clock empty.
  EXPECT_EQ(image.pixelColor(60 + 55, 60), QColor("#1976D2"));
  EXPECT_EQ(image.pixelColor(60 - 55, 60), QColor("#F57C00"));
  EXPECT_EQ(image.pixelColor(60, 5), QColor("white"));
}

// A new list with the same figures (or a few bytes on) starts no animation
// and draws no frame; one whose arcs move animates and draws them.
TEST_F(ScreensTest, TheRingDrawsOnlyWhatMoves) {
  std::unique_ptr<QObject> root;
  DonutChart* ring = showRing(root);
  ASSERT_NE(ring, nullptr);
  QQuickWindow* w = window.get();
  int frames = 0;
  QObject::connect(w, &QQuickWindow::frameSwapped, w, [&] { ++frames; });
  const int before = ring->repaints();
  auto assign = [&](double up, double down) {
    QVariantList list{QVariantMap{{"value", up}, {"color", QColor("#1976D2")}},
                      QVariantMap{{"value", down}, {"color", QColor("#F57C00")}}};
    ring->setSegments(list);
    EXPECT_TRUE(waitUntil([&] { return ring->progress() == 1; }));
  };
  auto* animation = ring->findChild<QVariantAnimation*>();
  ASSERT_NE(animation, nullptr);
  // The same totals again, and totals a few bytes on: nothing moves, nothing runs (a running
  // animation keeps a real window's render loop drawing frames).
  for (const auto& [up, down] : std::vector<std::pair<double, double>>{{1000, 5000}, {1001, 5002}, {1000, 5000}}) {
    ring->setSegments({QVariantMap{{"value", up}, {"color", QColor("#1976D2")}},
                       QVariantMap{{"value", down}, {"color", QColor("#F57C00")}}});
    EXPECT_EQ(animation->state(), QAbstractAnimation::Stopped) << up << " " << down;
    EXPECT_EQ(ring->progress(), 1) << up << " " << down;
  }
  EXPECT_EQ(ring->repaints(), before);
  EXPECT_EQ(frames, 0);
  // A move of about a pixel (upload 1000 -> 1020 beside 5000 moves the ends ~0.9 px on this ring):
  // one frame, no animation.
  ring->setSegments({QVariantMap{{"value", 1020.0}, {"color", QColor("#1976D2")}},
                     QVariantMap{{"value", 5000.0}, {"color", QColor("#F57C00")}}});
  EXPECT_EQ(animation->state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(ring->repaints(), before + 1);
  EXPECT_TRUE(waitUntil([&] { return frames == 1; }));
  const int jumped = ring->repaints();
  // Upload catches up with download: the arcs move through the animation.
  assign(5000, 5000);
  EXPECT_GT(ring->repaints(), jumped + 1);
  EXPECT_TRUE(waitUntil([&] { return frames > 2; }));
  // The list in force assigned again while the ring glides: the glide runs on from where it is
  // (it does not jump to its end), and the assignment itself signals nothing.
  QSignalSpy lists(ring, &DonutChart::segmentsChanged);
  const QVariantList glide{QVariantMap{{"value", 1000.0}, {"color", QColor("#1976D2")}},
                           QVariantMap{{"value", 5000.0}, {"color", QColor("#F57C00")}}};
  ring->setSegments(glide);
  ASSERT_EQ(animation->state(), QAbstractAnimation::Running);
  const DonutLayout end = donutLayout(ring->width(), ring->height(), ring->textScale(),
                                      {{1000, 0xFF1976D2}, {5000, 0xFFF57C00}}, {{1000, 0xFF1976D2}, {5000, 0xFFF57C00}}, 1);
  ring->setSegments(glide);
  EXPECT_EQ(lists.count(), 1);
  EXPECT_EQ(animation->state(), QAbstractAnimation::Running);
  EXPECT_GE(donutArcShift(ring->layout(), end), DonutChart::kAnimatedShift);
  EXPECT_TRUE(waitUntil([&] { return ring->progress() == 1; }));
  EXPECT_LT(donutArcShift(ring->layout(), end), 0.25);
}

// A glide draws a frame each whole pixel its arcs move and one at its end, whatever the
// display's rate: a glide of a few pixels a few frames, a long one many.
TEST_F(ScreensTest, TheRingGlidesAFrameAPixel) {
  std::unique_ptr<QObject> root;
  DonutChart* ring = showRing(root);
  ASSERT_NE(ring, nullptr);
  auto list = [](double up, double down) {
    return QVariantList{QVariantMap{{"value", up}, {"color", QColor("#1976D2")}},
                        QVariantMap{{"value", down}, {"color", QColor("#F57C00")}}};
  };
  double up = 1000;
  for (const double next : {1080.0, 1300.0, 5000.0}) {
    const DonutLayout from = ring->layout();
    const DonutLayout to =
        donutLayout(ring->width(), ring->height(), ring->textScale(), {{next, 0xFF1976D2}, {5000, 0xFFF57C00}},
                    {{next, 0xFF1976D2}, {5000, 0xFFF57C00}}, 1);
    const double shift = donutArcShift(from, to);
    ASSERT_GE(shift, DonutChart::kAnimatedShift) << up << " -> " << next;
    const int before = ring->repaints();
    ring->setSegments(list(next, 5000));
    ASSERT_TRUE(waitUntil([&] { return ring->progress() == 1; }));
    const int frames = ring->repaints() - before;
    EXPECT_LE(frames, std::floor(shift / DonutChart::kGlideStep) + 1) << up << " -> " << next << ", " << shift << " px";
    EXPECT_GE(frames, 2) << up << " -> " << next;
    EXPECT_LT(donutArcShift(ring->layout(), to), 0.25);
    up = next;
  }
}

}  // namespace
}  // namespace app::widgets
