// The options dialog, the sheets and the open container, offscreen.
#include <QTest>

#include <gtest/gtest.h>

#include "app/common/color_scheme.h"
#include "app/widgets/qml_fixture.h"

namespace app::widgets {
namespace {

class PopupsTest : public QmlFixture {
 protected:
  void SetUp() override {
    widgetKit().setScheme(common::genColorScheme(0xFF1976D2, false, enums::SchemeVariant::content),
                          enums::SchemeVariant::content);
  }
  void click(QQuickItem* target) {
    ASSERT_TRUE(target);
    const QPointF centre = target->mapToScene({target->width() / 2, target->height() / 2});
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
  }
  static QQuickItem* named(QObject* root, const char* name) { return root->findChild<QQuickItem*>(name); }
  QObject* call(QObject* o, const char* method, QVariant a = {}, QVariant b = {}) {
    QVariant out;
    if (!b.isValid() && !a.isValid()) QMetaObject::invokeMethod(o, method, Q_RETURN_ARG(QVariant, out));
    else if (!b.isValid()) QMetaObject::invokeMethod(o, method, Q_RETURN_ARG(QVariant, out), Q_ARG(QVariant, a));
    else QMetaObject::invokeMethod(o, method, Q_RETURN_ARG(QVariant, out), Q_ARG(QVariant, a), Q_ARG(QVariant, b));
    return out.value<QObject*>();
  }
};

constexpr const char* kOptions = R"(
  import QtQuick
  import Quarn.Widgets
  Item {
    id: root
    width: 400; height: 600
    property bool done: false
    property var result: "unset"
    function open() {
      done = false
      return Popups.showCommonDialog(root, dialog, { title: "Mode", options: ["rule", "global", "direct"],
                                                    value: "global" },
                                     r => { root.result = r; root.done = true })
    }
    Component { id: dialog; OptionsDialog {} }
  })";

TEST_F(PopupsTest, OptionsDialogTogglingTheSelectedRadioOffReturnsNothing) {
  auto root = create(kOptions);
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 400, 600);
  auto openRow = [&](int index) {
    QObject* d = call(root.get(), "open");
    EXPECT_TRUE(QTest::qWaitFor([&] { return d->property("opened").toBool(); }, 3000));
    QVariant row;
    QMetaObject::invokeMethod(d, "rowOf", Q_RETURN_ARG(QVariant, row), Q_ARG(QVariant, index));
    return row.value<QQuickItem*>();
  };
  auto finished = [&] { return QTest::qWaitFor([&] { return root->property("done").toBool(); }, 3000); };
  // The radio of the selected option: toggled off, nothing comes back.
  click(named(openRow(1), "radio"));
  ASSERT_TRUE(finished());
  EXPECT_FALSE(root->property("result").isValid());
  // A tap on a row returns its option, the selected one included.
  click(openRow(2));
  ASSERT_TRUE(finished());
  EXPECT_EQ(root->property("result").toString(), "direct");
  click(openRow(1));
  ASSERT_TRUE(finished());
  EXPECT_EQ(root->property("result").toString(), "global");
  // Another option's radio selects it.
  click(named(openRow(0), "radio"));
  ASSERT_TRUE(finished());
  EXPECT_EQ(root->property("result").toString(), "rule");
}

TEST_F(PopupsTest, SectionsOfNoItemsAreEmpty) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Item {
      property int none: Sections.generateSection([], "Title").length
      property int untitled: Sections.generateSection([a, b]).length
      property int titled: Sections.generateSection([a, b], "Title").length
      property bool headerFirst: Sections.generateSection([a], "Title")[0].title === "Title"
      property bool v2HidesHeader: !Sections.generateSectionV2([], "T").children[0].visible
      Item { id: a } Item { id: b }
    })");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->property("none").toInt(), 0);
  EXPECT_EQ(root->property("untitled").toInt(), 3);  // the items and a divider
  EXPECT_EQ(root->property("titled").toInt(), 4);
  EXPECT_TRUE(root->property("headerFirst").toBool());
  EXPECT_TRUE(root->property("v2HidesHeader").toBool());
}

constexpr const char* kSheets = R"(
  import QtQuick
  import Quarn.Kit
  import Quarn.Widgets
  Item {
    id: root
    anchors.fill: parent
    property bool done: false
    property var result: "unset"
    function report(r) { result = r; done = true }
    function sheet() { done = false; return Popups.showSheet(root, content, {}, report) }
    function extend(props) { done = false; return Popups.showExtend(root, content, props, report) }
    Component {
      id: content
      AdaptiveSheetScaffold { title: "Sheet"; Text { text: "body" } }
    }
  })";

TEST_F(PopupsTest, SheetsByWidthAndTheBarrierTapGivesNone) {
  auto root = create(kSheets);
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 1000, 600);
  QObject* side = call(root.get(), "sheet");
  ASSERT_TRUE(side);
  EXPECT_EQ(side->property("sheetType").toInt(), 1);  // side sheet
  EXPECT_DOUBLE_EQ(side->property("maxWidth").toDouble(), 360);
  EXPECT_DOUBLE_EQ(side->property("blurSigma").toDouble(), 5);
  ASSERT_TRUE(QTest::qWaitFor([&] { return side->property("progress").toDouble() == 1; }, 3000));
  auto* sheet = side->property("sheet").value<QQuickItem*>();
  EXPECT_DOUBLE_EQ(sheet->width(), 360);
  EXPECT_DOUBLE_EQ(sheet->x(), 640);
  EXPECT_EQ(sheet->height(), 600);  // full height whatever the scroll control
  // No actions: a close button at the end and no leading button.
  auto* content = side->property("content").value<QObject*>();
  EXPECT_TRUE(named(content, "close")->isVisible());
  EXPECT_FALSE(named(content, "leading")->isVisible());
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(100, 300));
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("done").toBool(); }, 3000));
  EXPECT_FALSE(root->property("result").isValid());

  // showExtend blurs only when asked and takes its own width.
  QObject* wide = call(root.get(), "extend", QVariantMap{{"maxWidth", 450}});
  EXPECT_DOUBLE_EQ(wide->property("maxWidth").toDouble(), 450);
  EXPECT_DOUBLE_EQ(wide->property("blurSigma").toDouble(), 0);
  QMetaObject::invokeMethod(wide, "close", Q_ARG(QVariant, QVariant(7)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("done").toBool(); }, 3000));
  EXPECT_EQ(root->property("result").toInt(), 7);

  // 600 wide is the mobile view: a bottom sheet, and showExtend pushes a page with a back button.
  window->resize(600, 600);
  settle();
  QObject* bottom = call(root.get(), "sheet");
  EXPECT_EQ(bottom->property("sheetType").toInt(), 0);
  auto* bottomContent = bottom->property("content").value<QObject*>();
  EXPECT_TRUE(named(bottomContent, "dragHandle")->isVisible());
  EXPECT_FALSE(named(bottomContent, "leading")->isVisible());
  QTest::qWait(300);
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(300, 20));
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("done").toBool(); }, 3000));
  EXPECT_FALSE(root->property("result").isValid());
  QObject* page = call(root.get(), "extend", QVariantMap{});
  EXPECT_EQ(page->property("sheetType").toInt(), 2);
  auto* pageContent = page->property("content").value<QObject*>();
  EXPECT_TRUE(named(pageContent, "leading")->isVisible());
  EXPECT_FALSE(named(pageContent, "close")->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->property("progress").toDouble() == 1; }, 3000));
  click(named(pageContent, "leading"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("done").toBool(); }, 3000));
}

TEST_F(PopupsTest, OpenContainerPageIsInvisibleForTheFirst60Ms) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Item {
      anchors.fill: parent
      property alias row: row
      ListItem {
        id: row
        y: 100
        width: parent.width
        title: "Nameservers"
        delegate: ({ type: "open", title: "Nameservers", wrap: true,
                     page: pageView })
      }
      Component { id: pageView; NullStatus { label: "No data" } }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 400, 700);
  QObject* row = root->property("row").value<QObject*>();
  QMetaObject::invokeMethod(row, "activate");
  QObject* container = row->findChild<QObject*>(QString(), Qt::FindChildrenRecursively);
  QObject* route = nullptr;
  for (QObject* o : row->findChildren<QObject*>())
    if (o->property("route").isValid() && o->property("route").value<QObject*>()) route = o->property("route").value<QObject*>();
  (void)container;
  ASSERT_TRUE(route);
  struct Case {
    double ms, opacity;
  };
  for (Case c : {Case{0, 0}, Case{30, 0}, Case{59, 0}, Case{60, 0}, Case{90, 0.5}, Case{120, 1}, Case{250, 1}}) {
    QMetaObject::invokeMethod(route, "hold", Q_ARG(QVariant, c.ms / 300));
    EXPECT_NEAR(route->property("pageOpacity").toDouble(), c.opacity, 1e-9) << c.ms;
  }
  // The surface starts on the row and ends on the whole area.
  QMetaObject::invokeMethod(route, "hold", Q_ARG(QVariant, 0.0));
  EXPECT_EQ(route->property("current").toRectF(), QRectF(0, 100, 400, 56));
  QMetaObject::invokeMethod(route, "open");
  ASSERT_TRUE(QTest::qWaitFor([&] { return route->property("status").toInt() == 3; }, 3000));
  EXPECT_EQ(route->property("current").toRectF(), QRectF(0, 0, 400, 700));
  QPointer<QObject> alive(route);
  QMetaObject::invokeMethod(route, "close", Q_ARG(QVariant, QVariant()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 3000));
}

}  // namespace
}  // namespace app::widgets
