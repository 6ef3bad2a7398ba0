// The QML components load, bind to the kit and draw as their C++ rules say.
#include <QEasingCurve>
#include <QImage>
#include <QQmlContext>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "app/common/color_scheme.h"
#include "app/common/navigator.h"
#include "app/widgets/motion.h"
#include "app/widgets/qml_fixture.h"
#include "app/widgets/wait_until.h"

namespace app::widgets {
namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ComponentsTest : public SchemedQmlFixture {};

TEST_F(ComponentsTest, EveryComponentLoadsAndTheDisabledMaskGreysBlack) {
  auto root = create(R"(
    import QtQuick
    import QtQuick.Controls
    import Quarn.Widgets
    Item {
      width: 600; height: 500
      property alias card: card
      property alias scaffold: scaffold
      CommonScaffold {
        id: scaffold
        width: 600; height: 300
        title: "Page"
        searchable: true
        Column {
          spacing: 8
          CommonCard { id: card; width: 200; height: 80; info: ({label: "Card", icon: "i"}); Text { text: "body" } }
          CommonCard { kind: CommonCard.Kind.Filled; selected: true; width: 200; height: 40 }
          CommonChip { label: "chip"; type: CommonChip.Type.Delete }
          NullStatus { label: appLocalizations.noData }
          Row { ColorSchemeBox { width: 88 } ColorSchemeBox { width: 88; primaryColor: "#795548"; selected: true } }
        }
      }
      DisabledMask {
        objectName: "mask"
        y: 400; width: 40; height: 40
        disabled: true
        Rectangle { width: 40; height: 40; color: "black" }
      }
      TooltipText { objectName: "tip"; y: 450; width: 30; text: "a rather long label" }
      FadeScaleBox { sourceComponent: Component { Text { text: "x" } } }
      CommonExpandIcon { expanded: true }
      EmojiText { plainText: "HK \u{1F1ED}\u{1F1F0}" }
      GridPainter { width: 40; height: 40 }
    })");
  // One document holds the components, so a single one that fails to load fails here, before
  // anything is drawn.
  ASSERT_TRUE(root);
  auto* item = qobject_cast<QQuickItem*>(root.get());
  QQuickWindow* w = show(item, 600, 500);
  EXPECT_TRUE(waitUntilSettled(w));
  const QImage image = w->grabWindow();
  ASSERT_FALSE(image.isNull());
  // The software renderer of the offscreen platform draws no shader effects;
  // under a display (scripts/screenshots.sh runs this test under Xvfb) the
  // mask is drawn and checked.
  if (w->rendererInterface()->graphicsApi() != QSGRendererInterface::Software) {
    // The point (20, 420) is the middle of the 40 by 40 mask placed at y 400. The rectangle
    // beneath is pure black, so a reading near 30 in each channel is the mask's doing; 2 allows
    // for rounding.
    const QColor masked = image.pixelColor(20, 420);
    EXPECT_NEAR(masked.red(), 30, 2);
    EXPECT_NEAR(masked.green(), 30, 2);
    EXPECT_NEAR(masked.blue(), 30, 2);
  }
  // The label is far wider than its 30 pixels, so the text must report itself as cut.
  EXPECT_TRUE(root->findChild<QObject*>("tip")->property("cut").toBool());
  // The plain card takes the scheme's low surface container.
  const QColor background =
      root->property("card").value<QObject*>()->property("style").toMap().value("background").value<QColor>();
  // Reads the style the card computed and not a pixel, so this check also holds on the software
  // renderer.
  EXPECT_EQ(background.rgba(), widgetKit().scheme()->scheme().surfaceContainerLow);
}

// A switching box fades its children through while it is seen; hidden, or
// inside something hidden (a closed sheet), it switches at once, so that no
// animation draws frames of a window where nothing shows.
TEST_F(ComponentsTest, ASwitchingBoxFadesOnlyWhileSeen) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Item {
      width: 200; height: 100
      property alias holder: holder
      property alias box: box
      Item {
        id: holder
        anchors.fill: parent
        FadeThroughBox {
          id: box
          anchors.fill: parent
          sourceComponent: Component { Text { text: "x" } }
          key: 0
        }
      }
    })");
  ASSERT_TRUE(root);
  QQuickWindow* w = show(qobject_cast<QQuickItem*>(root.get()), 200, 100);
  EXPECT_TRUE(waitUntilSettled(w));
  auto* holder = root->property("holder").value<QQuickItem*>();
  auto* box = root->property("box").value<QQuickItem*>();
  ASSERT_TRUE(holder && box);
  // The box keeps two halves and each new key moves the child into the other one: key 0 ends at
  // opacities (0, 1), key 1 at (1, 0) and key 2 at (0, 1) again.
  const QList<QQuickItem*> halves = box->childItems();
  ASSERT_EQ(halves.size(), 2);
  auto opacities = [&] { return std::pair(halves[0]->opacity(), halves[1]->opacity()); };
  // The first key has put the child into the second half.
  ASSERT_EQ(opacities(), std::pair(0.0, 1.0));

  // Hidden: the next child is in place at once, the last one gone.
  holder->setVisible(false);
  box->setProperty("key", 1);
  // Read straight after the change, with no event handled in between, so an animation would still
  // show the old (0, 1).
  EXPECT_EQ(opacities(), std::pair(1.0, 0.0));

  // Seen: the same change starts from where the children are and fades
  // through them to its end.
  holder->setVisible(true);
  box->setProperty("key", 2);
  // The same immediate reading now has to show the old values, since the fade has begun but has
  // not advanced a frame.
  EXPECT_EQ(opacities(), std::pair(1.0, 0.0));
  // Remembers whether a poll saw an opacity strictly between 0 and 1. The end values alone could
  // not tell a fade from an immediate switch.
  bool between = false;
  EXPECT_TRUE(waitUntil([&] {
    const auto [first, second] = opacities();
    between = between || (first > 0 && first < 1) || (second > 0 && second < 1);
    return opacities() == std::pair(0.0, 1.0);
  }));
  EXPECT_TRUE(between);
}

// A rounded picture draws its picture as the same picture inside a rounded
// clip does: pixel for pixel within rounding, for an opaque and a translucent
// picture, a radius that fits and one larger than half the height.
TEST_F(ComponentsTest, ARoundedPictureLooksAsThePictureInARoundedClip) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A picture with detail in every corner: a gradient across, stripes down.
  auto picture = [&](const QString& name, QImage::Format format, int alpha) {
    // Format and alpha vary together: RGB32 has no alpha channel, while the ARGB32 picture is
    // saved at alpha 140 and stays translucent in the file.
    QImage image(160, 90, format);
    // Across, x * 255 / 159 runs from 0 to exactly 255 at the last column, with blue falling as
    // red rises: x 80 gives red 128 and blue 127. Down, the green changes every six rows, 0 for
    // rows 0 to 5 and 200 for rows 6 to 11, so a shifted or flipped picture shows up.
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        image.setPixelColor(x, y, QColor(x * 255 / 159, (y / 6 % 2) * 200, 255 - x * 255 / 159, alpha));
    const QString path = dir.filePath(name);
    EXPECT_TRUE(image.save(path));
    return QUrl::fromLocalFile(path).toString();
  };
  struct Case {
    QString url;
    bool opaque;
    double width, height, radius;
  };
  // In the last case the box is 16 high, so its radius of 12 exceeds the half height of 8 and has
  // to be limited alike in both drawings.
  const std::vector<Case> cases = {
      {picture("opaque.png", QImage::Format_RGB32, 255), true, 170, 70, 12},
      {picture("clear.png", QImage::Format_ARGB32, 140), false, 170, 70, 12},
      {picture("opaque-small.png", QImage::Format_RGB32, 255), true, 60, 16, 12},
  };
  // The reference clip stands at x 10 and the picture under test at x 210, with equal size and
  // radius. The image `texture` has opacity 0: it supplies the pixels without being seen on the
  // ground itself.
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Rectangle {
      id: ground
      width: 400; height: 100
      color: "#f0e0d0"
      property url url
      property bool opaque
      property real boxWidth
      property real boxHeight
      property real radius
      RoundedClip {
        x: 10; y: 10; width: ground.boxWidth; height: ground.boxHeight; radius: ground.radius
        Image { anchors.fill: parent; source: ground.url; smooth: true }
      }
      Image { id: texture; width: ground.boxWidth; height: ground.boxHeight; source: ground.url; smooth: true; opacity: 0 }
      RoundedPicture {
        x: 210; y: 10; width: ground.boxWidth; height: ground.boxHeight; radius: ground.radius
        source: texture
        opaque: ground.opaque
      }
    })");
  ASSERT_TRUE(root);
  QQuickWindow* w = show(qobject_cast<QQuickItem*>(root.get()), 400, 100);
  // The software renderer of the offscreen platform draws no shader effects;
  // under a display the two are drawn and compared.
  if (w->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) GTEST_SKIP() << "no shader effects";
  for (const Case& c : cases) {
    // Local files are loaded synchronously by an Image, so the new picture is in place before the
    // wait for the last frame.
    root->setProperty("url", c.url);
    root->setProperty("opaque", c.opaque);
    root->setProperty("boxWidth", c.width);
    root->setProperty("boxHeight", c.height);
    root->setProperty("radius", c.radius);
    EXPECT_TRUE(waitUntilSettled(w));
    const QImage image = w->grabWindow();
    ASSERT_FALSE(image.isNull());
    // The two cut-outs start 200 apart, as the boxes do, so equal pixels lie over each other. At
    // 190 by 90 they take in the largest box, 170 by 70, with a margin of 10 around it, where a
    // drawing that spills over would show.
    EXPECT_LE(largestDifference(image.copy(0, 0, 190, 90), image.copy(200, 0, 190, 90)), 2) << c.url.toStdString();
    // The corner is rounded off: the ground shows at the box's corner pixel.
    EXPECT_EQ(image.pixelColor(210, 10), QColor("#f0e0d0")) << c.url.toStdString();
  }
}

// A long press calls back and shrinks the content to 0.95 while held, along
// the ease-out cubic curve; the release brings it back to 1.
TEST_F(ComponentsTest, ALongPressCallsBackAndShrinksTheContentWhileHeld) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Item {
      width: 200; height: 200
      property int presses: 0
      EffectGestureDetector {
        objectName: "detector"
        onLongPressed: presses++
        Rectangle { objectName: "body"; width: 100; height: 100; color: "red" }
      }
    })");
  ASSERT_TRUE(root);
  QQuickWindow* w = show(qobject_cast<QQuickItem*>(root.get()), 200, 200);
  auto* detector = root->findChild<QQuickItem*>("detector");
  ASSERT_TRUE(detector);
  // The scale's animation, by its id in the detector's own document.
  QObject* animation = nullptr;
  // An id is no object name, so `findChild` cannot reach the animation. Its document's context
  // knows it by id, and any object made in that document leads to the context; the first match is
  // kept.
  for (QObject* o : detector->findChildren<QObject*>())
    if (QQmlContext* c = qmlContext(o); c && !animation) animation = c->objectForName("pressScale");
  ASSERT_TRUE(animation);
  const QEasingCurve curve = animation->property("easing").value<QEasingCurve>();
  // The curve is set in QML and again as `kEaseOut` in C++; five samples must agree within 0.002,
  // so changing one without the other fails.
  for (double t : {0.1, 0.25, 0.5, 0.75, 0.9}) EXPECT_NEAR(curve.valueForProgress(t), kEaseOut.transform(t), 2e-3) << t;
  // The shrinking is applied to the item that holds the content, so `body` itself keeps its own
  // scale and its parent is watched.
  auto* content = root->findChild<QQuickItem*>("body")->parentItem();
  QTest::mousePress(w, Qt::LeftButton, {}, QPoint(50, 50));
  // Waits for both the callback and the end of the animation. An exact 0.95 can be asked for
  // because an animation finishes on its target value.
  ASSERT_TRUE(waitUntil([&] { return root->property("presses").toInt() == 1 && content->scale() == 0.95; }));
  QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(50, 50));
  ASSERT_TRUE(waitUntil([&] { return content->scale() == 1.0; }));
  // Still one after the release: letting go does not call back a second time.
  EXPECT_EQ(root->property("presses").toInt(), 1);
}

TEST_F(ComponentsTest, APopScopeAsksThePageBeforeItIsLeft) {
  common::AppNavigator nav({{"/", QUrl("qrc:/a")}, {"/home", QUrl("qrc:/b")}});
  // Set before the page is created, so the pop scope finds a navigator when it is built.
  widgetKit().setNavigator(&nav);
  nav.pushNamed("/home");
  auto page = create(R"(
    import QtQuick
    import Quarn.Kit
    Item {
      property bool allow: false
      property int asked: 0
      CommonPopScope { willPop: function() { asked++; return allow } }
    })");
  ASSERT_TRUE(page);
  // The page refuses, so nothing is popped and both routes stay on the stack.
  EXPECT_FALSE(nav.maybePop());
  EXPECT_EQ(nav.stack().size(), 2);
  page->setProperty("allow", true);
  EXPECT_TRUE(nav.maybePop());
  // One question for each attempt, the refused one included.
  EXPECT_EQ(page->property("asked").toInt(), 2);
  // `nav` is a local and the kit outlives this test, so the pointer must not stay behind.
  widgetKit().setNavigator(nullptr);
}

TEST_F(ComponentsTest, DialogsShowTheirButtonsAndMessages) {
  auto root = create(R"(
    import QtQuick
    import QtQuick.Controls
    import Quarn.Widgets
    ApplicationWindow {
      width: 400; height: 400
      property alias same: same
      property alias other: other
      property alias add: add
      InputDialog { id: same; title: "Port"; value: "7890"; resetValue: "7890" }
      InputDialog { id: other; title: "Port"; value: "1"; resetValue: "7890" }
      AddDialog { id: add; title: "Add"; valueField: ({ label: "Value", value: "" }) }
    })");
  ASSERT_TRUE(root);
  auto dialog = [&](const char* name) { return root->property(name).value<QObject*>(); };
  // A reset is offered just when it would change something: "7890" against a reset value of "7890"
  // hides it, "1" against "7890" shows it. The dialogs need not be opened for this, as the answer
  // follows from their properties.
  EXPECT_FALSE(dialog("same")->property("st").value<QObject*>()->property("showReset").toBool());
  EXPECT_TRUE(dialog("other")->property("st").value<QObject*>()->property("showReset").toBool());
  QVariant error;
  QMetaObject::invokeMethod(dialog("add"), "valueError", Q_RETURN_ARG(QVariant, error));
  EXPECT_EQ(error.toString(), "Value cannot be empty");
}

TEST_F(ComponentsTest, ScrollToEndFollowsNewDataAndIgnoresScrollsWhileEnabling) {
  // Fifty rows of 20 make 1000 pixels in a view of 100, so the end lies at a `contentY` of 900 and
  // is well away from the start.
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Item {
      width: 100; height: 100
      property var items: [1, 2, 3]
      property bool follow: false
      property int cancels: 0
      property alias list: list
      ListView { id: list; anchors.fill: parent; model: 50; delegate: Rectangle { width: 100; height: 20 } }
      ScrollToEndBox { flickable: list; enabled: follow; dataList: items; onCancel: cancels++ }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 100, 100);
  QObject* list = root->property("list").value<QObject*>();
  root->setProperty("follow", true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->property("atYEnd").toBool(); }, 5000));
  // Leaves the end first, so that reaching it again is the work of the new data and not a list
  // that had stayed there.
  list->setProperty("contentY", 0);
  // The list's own model keeps its fifty rows; `dataList` alone changes, so that is what has to
  // set off the scroll.
  root->setProperty("items", QVariantList{1, 2, 3, 4});
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->property("atYEnd").toBool(); }, 5000));
  // The scrolls here were made by code and none by a user, so none may count as the user leaving
  // the end.
  EXPECT_EQ(root->property("cancels").toInt(), 0);
}

TEST_F(ComponentsTest, TheScaffoldHandsItsKeywordsToThePageAtItsFirstDisplayAndAfterEachChange) {
  // Each report is added by building a new array with `concat`, since pushing into the old one
  // would not notify the property. One report makes one entry, however many keywords it has.
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    CommonScaffold {
      width: 400; height: 300
      title: "Logs"
      property var reports: []
      onKeywordsReported: keywords => reports = reports.concat([keywords.join(",")])
    })");
  ASSERT_TRUE(root);
  // Not during the build: after it.
  EXPECT_TRUE(root->property("reports").toStringList().isEmpty());
  // Reads the property afresh at each call, as the waits need to see entries added later.
  auto reports = [&] { return root->property("reports").toStringList(); };
  ASSERT_TRUE(QTest::qWaitFor([&] { return !reports().isEmpty(); }, 3000)) << "the first report";
  EXPECT_EQ(reports(), QStringList{""});
  QMetaObject::invokeMethod(root.get(), "addKeyword", Q_ARG(QVariant, QVariant(QStringLiteral("error"))));
  // The first report has been waited for already, so the second entry can only come from the
  // keyword just added.
  ASSERT_TRUE(QTest::qWaitFor([&] { return reports().size() == 2; }, 3000)) << "the report after the change";
  EXPECT_EQ(reports().last(), "error");
}

TEST_F(ComponentsTest, EditingFieldsAreOutlinedAndGrowToTheirLineBoundThenScroll) {
  auto root = create(R"(
    import QtQuick
    import QtQuick.Controls
    import Quarn.Widgets
    ApplicationWindow {
      width: 500; height: 700
      property alias input: input
      property alias add: add
      InputDialog { id: input; title: "Hosts"; value: "one" }
      AddDialog { id: add; title: "Add"; keyField: ({ label: "Key", value: "k" }); valueField: ({ label: "Value", value: "v" }) }
    })");
  ASSERT_TRUE(root);
  // The document's root is a window itself, so it is shown directly and not placed in the
  // fixture's window as the other tests do.
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  ASSERT_TRUE(window);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  struct Case {
    const char* dialog;
    const char* field;
    int maxLines;
  };
  // The bounds differ by field: five lines for the input dialog, two for the key and three for the
  // value. The add dialog is opened twice, once for each of its fields.
  for (const Case& c : {Case{"input", "inputField", 5}, Case{"add", "keyInput", 2}, Case{"add", "valueInput", 3}}) {
    QObject* dialog = root->property(c.dialog).value<QObject*>();
    QMetaObject::invokeMethod(dialog, "open");
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 3000)) << c.dialog << " opened";
    auto* area = window->contentItem()->findChild<QQuickItem*>(c.field);
    ASSERT_TRUE(area) << c.field;
    // The text area sits some levels below its scroll view, so the parents are climbed until one
    // is of that class. The class is matched by name, as its header is not public in Qt; the climb
    // ends at null when there is none.
    QQuickItem* box = area->parentItem();
    while (box && !box->inherits("QQuickScrollView")) box = box->parentItem();
    ASSERT_TRUE(box) << c.field << " sits in its outlined box";
    auto* outline = box->property("background").value<QQuickItem*>();
    ASSERT_TRUE(outline);
    // `border` is a grouped property, so its width is read through the object behind it.
    EXPECT_GE(outline->property("border").value<QObject*>()->property("width").toReal(), 1) << c.field;
    const double line = box->property("lineHeight").toReal();
    const double padding = box->property("areaPadding").toReal();
    // The starting values are a single line each, so the box must be one line high plus its
    // padding; 1.5 allows for rounded font metrics.
    EXPECT_NEAR(box->height(), padding + line, 1.5) << c.field << " one line";
    // Eight lines exceed the largest bound, five, so each of the three fields must stop growing.
    area->setProperty("text", QString("a\nb\nc\nd\ne\nf\ng\nh"));
    // Waits until the text itself is laid out beyond six lines. From then on a box that is lower
    // is held by its bound and not by text still to come.
    ASSERT_TRUE(QTest::qWaitFor([&] { return area->implicitHeight() > padding + 6 * line; }, 3000));
    QCoreApplication::processEvents();
    // For the key field this means the padding and two lines, although eight are in it.
    EXPECT_NEAR(box->height(), padding + c.maxLines * line, 1.5) << c.field << " at its bound";
    EXPECT_GT(box->property("contentHeight").toReal(), box->height()) << c.field << " scrolls";
    QMetaObject::invokeMethod(dialog, "close");
    // Waits for the exit to finish, because the next round may open the same dialog again and must
    // not find it half closed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }, 3000));
  }
}

}  // namespace
}  // namespace app::widgets
