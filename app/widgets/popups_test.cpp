// The options dialog, the sheets and the open container, offscreen.
#include <QEasingCurve>
#include <QDir>
#include <QTest>

#include <algorithm>

#include <gtest/gtest.h>

#include "app/widgets/motion.h"
#include "app/widgets/qml_fixture.h"
#include "app/widgets/wait_until.h"

namespace app::widgets {
namespace {

// Adds helpers that drive popups as a user would, by real mouse events, and as QML would, by
// invoking functions on the created objects. The window exists only after show(), so a test shows
// its root before it clicks.
class PopupsTest : public SchemedQmlFixture {
 protected:
  // Clicks the centre of an item through the window, so the event goes through Qt Quick's own hit
  // testing and lands on whatever is on top there. A null target fails the test but returns from
  // this helper only; the test body runs on.
  void click(QQuickItem* target) {
    ASSERT_TRUE(target);
    const QPointF centre = target->mapToScene({target->width() / 2, target->height() / 2});
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
  }
  // Searches the whole object tree below root by objectName and gives null when nothing matches.
  static QQuickItem* named(QObject* root, const char* name) { return root->findChild<QQuickItem*>(name); }
  // Calls a function written in QML, whose parameters and result are all QVariant to the
  // meta-object system; the arguments are therefore wrapped as QVariant and not passed by their
  // own type.
  QObject* call(QObject* o, const char* method, QVariant a = {}, QVariant b = {}) {
    QVariant out;
    // An invalid QVariant stands for an argument not given, so the count of arguments follows from
    // which of a and b are valid.
    if (!b.isValid() && !a.isValid()) QMetaObject::invokeMethod(o, method, Q_RETURN_ARG(QVariant, out));
    else if (!b.isValid()) QMetaObject::invokeMethod(o, method, Q_RETURN_ARG(QVariant, out), Q_ARG(QVariant, a));
    else QMetaObject::invokeMethod(o, method, Q_RETURN_ARG(QVariant, out), Q_ARG(QVariant, a), Q_ARG(QVariant, b));
    // Null when the function returned something other than a QObject, or could not be invoked at
    // all.
    return out.value<QObject*>();
  }
};

// The result starts as "unset" so that a callback run with undefined can be told from one that
// never ran. open() clears done, which lets one root serve several dialogs in a row.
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

// One root opens four dialogs in turn, each answered by a click on a radio or on a row.
TEST_F(PopupsTest, OptionsDialogTogglingTheSelectedRadioOffReturnsNothing) {
  auto root = create(kOptions);
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 400, 600);
  // Opens a new dialog and returns the item of one row. It uses EXPECT because the ASSERT macros
  // need a function that returns void.
  auto openRow = [&](int index) {
    QObject* d = call(root.get(), "open");
    // A popup reports opened only once its enter transition is over; a click sent earlier could
    // miss a row that is still moving.
    EXPECT_TRUE(QTest::qWaitFor([&] { return d->property("opened").toBool(); }, 3000));
    QVariant row;
    QMetaObject::invokeMethod(d, "rowOf", Q_RETURN_ARG(QVariant, row), Q_ARG(QVariant, index));
    return row.value<QQuickItem*>();
  };
  // The callback comes after the click, so the test waits for done instead of reading it at once.
  auto finished = [&] { return QTest::qWaitFor([&] { return root->property("done").toBool(); }, 3000); };
  // The radio of the selected option: toggled off, nothing comes back.
  click(named(openRow(1), "radio"));
  ASSERT_TRUE(finished());
  // An undefined value in QML reads as an invalid QVariant here, while the initial "unset" would
  // be valid.
  EXPECT_FALSE(root->property("result").isValid());
  // A tap on a row returns its option, the selected one included.
  click(openRow(2));
  ASSERT_TRUE(finished());
  EXPECT_EQ(root->property("result").toString(), "direct");
  // The value passed is the literal "global" on each opening, so row 1 is the selected one again
  // although the last answer was "direct".
  click(openRow(1));
  ASSERT_TRUE(finished());
  EXPECT_EQ(root->property("result").toString(), "global");
  // Another option's radio selects it.
  click(named(openRow(0), "radio"));
  ASSERT_TRUE(finished());
  EXPECT_EQ(root->property("result").toString(), "rule");
}

// Opens the same 40 options twice, with the selected one near the end and then near the start, and
// compares the list's scroll offsets.
TEST_F(PopupsTest, OptionsDialogScrollsTheCurrentRowIntoView) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Item {
      id: root
      width: 400; height: 600
      function open(value) {
        const options = []
        for (let i = 0; i < 40; ++i) options.push("option " + i)
        return Popups.showCommonDialog(root, dialog, { title: "Pick", options: options, value: value }, r => {})
      }
      Component { id: dialog; OptionsDialog {} }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 400, 600);
  // Options count from 0, so "option 35" has 35 rows above it and cannot be in view in a 600 high
  // window without scrolling.
  QObject* far = call(root.get(), "open", "option 35");
  ASSERT_TRUE(QTest::qWaitFor([&] { return far->property("opened").toBool(); }, 3000));
  // A loose lower bound: it shows that the list moved far down without fixing the height of a row.
  EXPECT_GT(far->property("scrolled").toDouble(), 1000);
  QObject* near = call(root.get(), "open", "option 1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return near->property("opened").toBool(); }, 3000));
  // The second row is in view from the start, so the list must stay exactly at its top.
  EXPECT_DOUBLE_EQ(near->property("scrolled").toDouble(), 0);
}

// The dialog's body is 300 wide (less on a narrow window), and as wide as the
// dialog when a longer title widens it: a long text wraps at the dialog's
// width, not at the box's.
TEST_F(PopupsTest, ADialogsBodyTakesTheWidthItsTitleGivesIt) {
  // One title in one window width, with whether that title is expected to push the dialog beyond
  // the 300 box.
  struct Case {
    const char* title;
    int windowWidth;
    bool wider;  // than the 300 box
  };
  for (const Case c : {Case{"Tip", 1200, false}, Case{"Campus network mode enabled and effective", 1200, true},
                       Case{"Tip", 200, false}}) {
    auto root = create(R"(
      import QtQuick
      import Quarn.Widgets
      Item {
        id: root
        width: 1200; height: 800
        property string title
        property alias dialog: dialog
        CommonDialog {
          id: dialog
          parent: root
          title: root.title
          Text { objectName: "body"; width: dialog.bodyWidth; wrapMode: Text.Wrap; text: "Campus network mode enabled and effective, and more words besides" }
        }
      })");
    ASSERT_TRUE(root);
    root->setProperty("title", c.title);
    // The root has a width of its own and does not follow the window, so it is set to the same
    // value; the dialog is parented to the root and would otherwise see 1200 in the narrow case.
    root->setProperty("width", c.windowWidth);
    show(qobject_cast<QQuickItem*>(root.get()), c.windowWidth, 800);
    QObject* dialog = root->property("dialog").value<QObject*>();
    QMetaObject::invokeMethod(dialog, "open");
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 3000)) << c.title;
    QQuickItem* body = named(root.get(), "body");
    ASSERT_TRUE(body);
    // The box keeps 40 free of the window's width: 1200 gives min(300, 1160) = 300, and 200 gives
    // min(300, 160) = 160.
    const double box = std::min(300, c.windowWidth - 40);
    auto* content = dialog->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(content);
    // The larger of the box and the room the dialog really has. Comparing with the content item's
    // own width avoids tying the test to the font's measure of the title.
    EXPECT_DOUBLE_EQ(body->width(), std::max(box, content->property("availableWidth").toDouble())) << c.title;
    // The check above would also hold if the long title widened nothing, so this one makes sure
    // that the case is really a wide one, by more than 100.
    if (c.wider) EXPECT_GT(body->width(), box + 100) << c.title;
    else EXPECT_DOUBLE_EQ(body->width(), box) << c.title;
    QMetaObject::invokeMethod(dialog, "close");
  }
}

// Checks the lengths of the lists that the section helpers build, which show whether a header and
// a divider were added.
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
      property int listed: Sections.generateListView([c, d]).count
      Item { id: c; width: 10; height: 10 } Item { id: d; width: 10; height: 10 }
      Item { id: a } Item { id: b }
    })");
  ASSERT_TRUE(root);
  // A title alone does not make a section: with no items the list is empty, header included.
  EXPECT_EQ(root->property("none").toInt(), 0);
  EXPECT_EQ(root->property("untitled").toInt(), 3);  // the items and a divider
  // The header, two items and one divider.
  EXPECT_EQ(root->property("titled").toInt(), 4);
  EXPECT_TRUE(root->property("headerFirst").toBool());
  // The second form still builds its header when there are no items, and hides it, where the first
  // form returns nothing.
  EXPECT_TRUE(root->property("v2HidesHeader").toBool());
  EXPECT_EQ(root->property("listed").toInt(), 2);
}

// The root fills its parent, so a resized window changes its width too. Both functions clear done
// and share report(), so the same two properties tell how any sheet or page ended.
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

// Goes through both presentations at 1000 wide and then at 600 wide, in one window. Each one is
// closed and its report awaited before the next opens, since they share done and result.
TEST_F(PopupsTest, SheetsByWidthAndTheBarrierTapGivesNone) {
  auto root = create(kSheets);
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 1000, 600);
  QObject* side = call(root.get(), "sheet");
  ASSERT_TRUE(side);
  EXPECT_EQ(side->property("sheetType").toInt(), 1);  // side sheet
  EXPECT_DOUBLE_EQ(side->property("maxWidth").toDouble(), 360);
  EXPECT_DOUBLE_EQ(side->property("blurSigma").toDouble(), 5);
  // The sheet slides in, so its position is final only when the progress has reached 1.
  ASSERT_TRUE(QTest::qWaitFor([&] { return side->property("progress").toDouble() == 1; }, 3000));
  auto* sheet = side->property("sheet").value<QQuickItem*>();
  EXPECT_DOUBLE_EQ(sheet->width(), 360);
  // The sheet is held to the right edge: 1000 - 360 = 640.
  EXPECT_DOUBLE_EQ(sheet->x(), 640);
  EXPECT_EQ(sheet->height(), 600);  // full height whatever the scroll control
  // No actions: a close button at the end and no leading button.
  auto* content = side->property("content").value<QObject*>();
  // The side sheet is left by its close button and the pushed page by its leading one; the checks
  // on the page further down are the reverse of these two.
  EXPECT_TRUE(named(content, "close")->isVisible());
  EXPECT_FALSE(named(content, "leading")->isVisible());
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(100, 300));
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("done").toBool(); }, 3000));
  // The tap at x 100 is left of the sheet's edge at 640, so it falls on the barrier and the report
  // carries undefined.
  EXPECT_FALSE(root->property("result").isValid());

  // showExtend blurs only when asked and takes its own width.
  QObject* wide = call(root.get(), "extend", QVariantMap{{"maxWidth", 450}});
  EXPECT_DOUBLE_EQ(wide->property("maxWidth").toDouble(), 450);
  EXPECT_DOUBLE_EQ(wide->property("blurSigma").toDouble(), 0);
  // The value given to close() is what the callback receives. The sheet is closed without waiting
  // for its entrance to end.
  QMetaObject::invokeMethod(wide, "close", Q_ARG(QVariant, QVariant(7)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("done").toBool(); }, 3000));
  EXPECT_EQ(root->property("result").toInt(), 7);

  // 600 wide is the mobile view: a bottom sheet, and showExtend pushes a page with a back button.
  window->resize(600, 600);
  // The new size has to reach the root through its anchors before the next sheet is asked for, as
  // the width decides which kind opens.
  settle();
  QObject* bottom = call(root.get(), "sheet");
  EXPECT_EQ(bottom->property("sheetType").toInt(), 0);
  auto* bottomContent = bottom->property("content").value<QObject*>();
  EXPECT_TRUE(named(bottomContent, "dragHandle")->isVisible());
  EXPECT_FALSE(named(bottomContent, "leading")->isVisible());
  EXPECT_TRUE(waitUntilSettled(window.get()));  // the sheet's entrance
  // A point 20 below the window's top is above the bottom sheet, so this is again a tap on the
  // barrier.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(300, 20));
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("done").toBool(); }, 3000));
  EXPECT_FALSE(root->property("result").isValid());
  QObject* page = call(root.get(), "extend", QVariantMap{});
  // The same call that gave a side sheet at 1000 wide gives type 2, a page, at 600.
  EXPECT_EQ(page->property("sheetType").toInt(), 2);
  auto* pageContent = page->property("content").value<QObject*>();
  EXPECT_TRUE(named(pageContent, "leading")->isVisible());
  EXPECT_FALSE(named(pageContent, "close")->isVisible());
  // The page below (the window's content) drifts a third to the left, the band shown past one half.
  QObject* motion = page->property("motion").value<QObject*>();
  // The item that lies under the page; its scene position is followed through the slide in and
  // back out.
  auto* below = page->property("below").value<QQuickItem*>();
  ASSERT_TRUE(motion && below);
  auto* band = qobject_cast<QQuickItem*>(named(motion, "pageShadow"));
  ASSERT_TRUE(band);
  // The band shows only during part of the slide and is hidden again at its end, so this wait has
  // to catch it while the page is still moving.
  ASSERT_TRUE(QTest::qWaitFor([&] { return band->isVisible(); }, 3000)) << "the band once the shadow passed one half";
  // The slide is under way, so only the direction can be checked here; the exact offset follows
  // once it has ended.
  EXPECT_LT(below->mapToScene(QPointF(0, 0)).x(), 0);
  // Saves a picture of the slide only when the variable names a directory. The directory must
  // exist already, since saving an image does not create it.
  if (const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR"); !dir.isEmpty()) {
    EXPECT_TRUE(window->grabWindow().save(QDir(dir).filePath("popups-extend-slide-600.png")));
  }
  // Waits for the full value and for the animation to have stopped, so that the position read next
  // no longer changes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return motion->property("primary").toDouble() == 1 && !motion->property("running").toBool(); }, 3000));
  // A third of the 600 wide window is 200, to the left; the half pixel allows for rounding.
  EXPECT_NEAR(below->mapToScene(QPointF(0, 0)).x(), -200, 0.5);
  EXPECT_FALSE(band->isVisible());
  click(named(pageContent, "leading"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("done").toBool(); }, 3000));
  // The position is read as soon as the report has come, without another wait, so the page below
  // must be back in place by the time the callback runs.
  EXPECT_EQ(below->mapToScene(QPointF(0, 0)).x(), 0) << "back in place";
}

// Holds the container's transition at chosen moments to read the page's opacity, then lets it run
// open and closed to check the surface's rectangle and the route's end.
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
  // Activating the row does what a tap does and creates the route that the loop below looks for.
  QMetaObject::invokeMethod(row, "activate");
  QObject* container = row->findChild<QObject*>(QString(), Qt::FindChildrenRecursively);
  QObject* route = nullptr;
  // The route is not exposed by the row itself, so the row's descendants are searched for one
  // whose route property holds an object. The last match is kept.
  for (QObject* o : row->findChildren<QObject*>())
    if (o->property("route").isValid() && o->property("route").value<QObject*>()) route = o->property("route").value<QObject*>();
  (void)container;
  ASSERT_TRUE(route);
  struct Case {
    double ms, opacity;
  };
  // The times are shares of a 300 ms run. The opacity stays 0 up to 60 ms and then rises evenly to
  // 1 at 120 ms, so 90 ms gives (90 - 60) / 60 = 0.5.
  for (Case c : {Case{0, 0}, Case{30, 0}, Case{59, 0}, Case{60, 0}, Case{90, 0.5}, Case{120, 1}, Case{250, 1}}) {
    // hold() sets the transition to a given share of its run, so the values do not depend on how
    // fast the test runs. For 90 ms the share is 0.3.
    QMetaObject::invokeMethod(route, "hold", Q_ARG(QVariant, c.ms / 300));
    EXPECT_NEAR(route->property("pageOpacity").toDouble(), c.opacity, 1e-9) << c.ms;
  }
  // The surface starts on the row and ends on the whole area.
  QMetaObject::invokeMethod(route, "hold", Q_ARG(QVariant, 0.0));
  // The row's own place: 100 down, as wide as the 400 window and 56 high, a height the row takes
  // by itself as the source sets none.
  EXPECT_EQ(route->property("current").toRectF(), QRectF(0, 100, 400, 56));
  QMetaObject::invokeMethod(route, "open");
  ASSERT_TRUE(QTest::qWaitFor([&] { return route->property("status").toInt() == 3; }, 3000));
  EXPECT_EQ(route->property("current").toRectF(), QRectF(0, 0, 400, 700));
  // The route is deleted after it closes. A QPointer turns null at that moment, where a plain
  // pointer would dangle and could not be tested.
  QPointer<QObject> alive(route);
  QMetaObject::invokeMethod(route, "close", Q_ARG(QVariant, QVariant()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 3000));
}


// The callbacks only record what they are given and never write it back to the row's value. They
// assign a new array through concat, because an in-place push would not notify the property.
constexpr const char* kRows = R"(
  import QtQuick
  import Quarn.Widgets
  Item {
    anchors.fill: parent
    property var switched: []
    property var inputs: []
    property alias switchRow: switchRow
    property alias inputRow: inputRow
    property alias openRow: openRow
    Column {
      width: parent.width
      ListItem { id: switchRow; width: parent.width; title: "TUN"
                 delegate: ({ type: "switch", value: false, onChanged: v => switched = switched.concat([v]) }) }
      ListItem { id: inputRow; width: parent.width; title: "Port"
                 delegate: ({ type: "input", title: "Port", value: "7890", onChanged: r => inputs = inputs.concat([r === undefined ? "none" : r]) }) }
      ListItem { id: openRow; width: parent.width; title: "Hosts"
                 delegate: ({ type: "open", title: "Hosts", wrap: true, page: pageView }) }
    }
    Component { id: pageView; NullStatus { label: "No data" } }
  })";

// Covers three kinds of row in a 1000 wide window: a switch, an input whose dialog is dismissed,
// and an open row that leads to a side sheet.
TEST_F(PopupsTest, RowsSwitchTheSameWayAndADismissedInputStillReports) {
  auto root = create(kRows);
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 1000, 600);
  auto row = [&](const char* name) { return root->property(name).value<QQuickItem*>(); };
  // The switch ends 8 from the row's right edge.
  QQuickItem* toggle = named(row("switchRow"), "switch");
  // The switch's right edge in the row's coordinates: 1000 - 8 = 992.
  EXPECT_DOUBLE_EQ(toggle->mapToItem(row("switchRow"), QPointF(toggle->width(), 0)).x(), row("switchRow")->width() - 8);
  // A tap on the row and a toggle of the switch both ask for the opposite.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, row("switchRow")->mapToScene({40, 20}).toPoint());
  click(named(row("switchRow"), "switch"));
  // Both entries are true because the row's value stays false: each tap asks for the opposite of
  // that value, not of the last answer.
  EXPECT_EQ(root->property("switched").toList(), (QVariantList{true, true}));
  // The input dialog dismissed: the callback still runs, with nothing.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, row("inputRow")->mapToScene({40, 20}).toPoint());
  QObject* dialog = nullptr;
  // The row creates the dialog itself and hands out no pointer, so the window's objects are
  // searched by class name until one is fully open.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (QObject* o : window->findChildren<QObject*>())
      if (o->inherits("QQuickDialog") && o->property("opened").toBool()) dialog = o;
    return dialog != nullptr;
  }, 3000));
  // Closing the dialog from outside answers with undefined, which the source records as "none".
  QMetaObject::invokeMethod(dialog, "close");
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("inputs").toList().size() == 1; }, 3000));
  EXPECT_EQ(root->property("inputs").toList()[0].toString(), "none");
  // An open row on a window wider than 600 opens a side sheet.
  QMetaObject::invokeMethod(row("openRow"), "activate");
  QObject* sheet = nullptr;
  // There is no wait here, so the sheet has to exist by the time activate returns.
  for (QObject* o : window->contentItem()->findChildren<QObject*>())
    if (o->property("sheetPresentation").toBool()) sheet = o;
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->property("sheetType").toInt(), 1);
  EXPECT_DOUBLE_EQ(sheet->property("maxWidth").toDouble(), 360);
  // An open row's sheet has the same width of 360 as showSheet gives, but without its blur of 5.
  EXPECT_DOUBLE_EQ(sheet->property("blurSigma").toDouble(), 0);
}

// Follows one deleted card from the click to the published list: the card shrinks and fades, the
// others slide into place, and only then does the grid emit changed.
TEST_F(PopupsTest, SuperGridDeleteShrinksAndFadesThenPublishes) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Item {
      anchors.fill: parent
      property alias grid: grid
      property int changes: 0
      SuperGrid {
        id: grid
        width: 400
        crossAxisCount: 2
        items: [{ key: "a", crossAxisCellCount: 1, mainAxisCellCount: 1 },
                { key: "b", crossAxisCellCount: 1, mainAxisCellCount: 1 },
                { key: "c", crossAxisCellCount: 2, mainAxisCellCount: 1 }]
        cardDelegate: Component { Text { text: card ? card.key : "" } }
        onChanged: changes++
      }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 420, 420);
  QObject* grid = root->property("grid").value<QObject*>();
  // One change has been counted by the time the grid is shown, so the deletion must bring the
  // count to 2.
  EXPECT_EQ(root->property("changes").toInt(), 1);
  QVariant first;
  QMetaObject::invokeMethod(grid, "cell", Q_RETURN_ARG(QVariant, first), Q_ARG(QVariant, 0));
  auto* cell = first.value<QQuickItem*>();
  auto* body = named(cell, "card");
  // The shrink runs on the ease-in curve, the wobble on ease-in-out.
  auto curveOf = [](QObject* animation) { return animation->property("easing").value<QEasingCurve>(); };
  // The easing set in QML is compared with the curves from motion.h at five points; the small
  // tolerance allows for two different solvers of the same curve.
  const QEasingCurve vanish = curveOf(cell->findChild<QObject*>("vanishScale"));
  const QEasingCurve wobble = curveOf(grid->findChild<QObject*>("wobbleSwing"));
  for (double t : {0.1, 0.25, 0.5, 0.75, 0.9}) {
    EXPECT_NEAR(vanish.valueForProgress(t), kEaseIn.transform(t), 2e-3) << t;
    EXPECT_NEAR(wobble.valueForProgress(t), kEaseInOut.transform(t), 2e-3) << t;
  }
  // Every scale and opacity the card passes through on its way out.
  std::vector<double> scales, opacities;
  // Connected before the click so that the first steps of the animation are recorded too.
  QObject::connect(body, &QQuickItem::scaleChanged, [&] { scales.push_back(body->scale()); });
  QObject::connect(body, &QQuickItem::opacityChanged, [&] { opacities.push_back(body->opacity()); });
  // The way out lasts 300 ms; the steps in between show it is animated, not set.
  EXPECT_EQ(cell->findChild<QObject*>("vanishScale")->property("duration").toInt(), 300);
  click(named(cell, "closeMark"));
  // The mark goes at once, not at the end of the animation, so the card cannot be deleted twice by
  // a second click on it.
  EXPECT_FALSE(named(cell, "closeMark")->isVisible());
  // The shrink ends at 0.4 exactly, which makes the plain comparison sound; the fade takes the
  // card out of sight.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !scales.empty() && scales.back() == 0.4; }, 2000));
  EXPECT_EQ(root->property("changes").toInt(), 1);  // the others slide first
  // Both ends are excluded, as a jump from 1 straight to 0.4 would record only the end value.
  EXPECT_TRUE(std::ranges::any_of(scales, [](double v) { return v > 0.4 && v < 1; }));
  EXPECT_TRUE(std::ranges::any_of(opacities, [](double v) { return v > 0 && v < 1; }));
  EXPECT_DOUBLE_EQ(opacities.back(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("changes").toInt() == 2; }, 2000));
  auto* st = grid->property("st").value<QObject*>();
  const QVariantList items = st->property("items").toList();
  // The first card, "a", is gone, which leaves "b" and "c" in their old order.
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0].toMap().value("key").toString(), "b");
}


// Drags a card of the first row to the bottom edge, waits for the view to scroll, and drops it
// there to check that a save is held back until the card has landed.
TEST_F(PopupsTest, DraggingACardNearTheBottomEdgeScrollsTheView) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Flickable {
      id: view
      width: 420; height: 300
      contentHeight: grid.height
      property alias grid: grid
      property bool saved: false
      function saveWhenLanded() { grid.st.whenTransformed(done => saved = done) }
      SuperGrid {
        id: grid
        width: 400
        height: implicitHeight
        crossAxisCount: 2
        scrollView: view
        items: {
          const out = []
          for (let i = 0; i < 8; ++i) out.push({ key: "k" + i, crossAxisCellCount: 1, mainAxisCellCount: 1 })
          return out
        }
        cardDelegate: Component { Text { text: card ? card.key : "" } }
      }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 420, 300);
  // Eight single cards in two columns make four rows, much higher than the 300 view, so there is
  // room to scroll.
  ASSERT_GT(root->property("contentHeight").toDouble(), 700);
  const QPoint from(100, 100);
  QTest::mousePress(window.get(), Qt::LeftButton, {}, from);
  // Moves in steps of 10, as a hand would, and stops 20 above the view's bottom edge.
  for (int y = 110; y <= 280; y += 10) QTest::mouseMove(window.get(), QPoint(100, y));
  // The pointer rests here and no more moves are sent, so the scrolling has to go on by itself
  // while the card is held.
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("contentY").toDouble() > 50; }, 3000));
  QTest::mouseRelease(window.get(), Qt::LeftButton, {}, QPoint(100, 280));
  auto* st = root->property("grid").value<QObject*>()->property("st").value<QObject*>();
  // The release only starts the card's flight to its place, so the flag must be set as soon as the
  // button is up.
  EXPECT_TRUE(st->property("dropping").toBool());
  // A save asked for during the flight waits for its end.
  QMetaObject::invokeMethod(root.get(), "saveWhenLanded");
  EXPECT_FALSE(root->property("saved").toBool());
  // whenTransformed calls back with true once the card has landed, and that value is what sets
  // saved.
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("saved").toBool(); }, 5000));
  // A wait of its own, so the flag may clear a moment after the callback has run.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !st->property("dropping").toBool(); }, 1000));
}

}  // namespace
}  // namespace app::widgets
