// The page slide, the expand mark's turn and the open container's result,
// driven frame by frame: a stepped animation driver moves the animation
// clock, so each frame is taken at a known time and held against the curve's
// own formula. With QUARN_SCREENSHOT_DIR set, frames are saved as
// kit-<name>.png.
#include <QDir>
#include <QEasingCurve>
#include <QTest>

#include <gtest/gtest.h>

#include "app/widgets/motion.h"
#include "app/widgets/qml_fixture.h"
#include "app/widgets/stepped_clock.h"
#include "app/widgets/wait_until.h"

namespace app::widgets {
namespace {

class TransitionsTest : public SchemedQmlFixture {
 protected:
  void TearDown() override {
    clock_.release();
    SchemedQmlFixture::TearDown();
  }
  bool takeClock() { return clock_.take(); }
  static void deliverStarts() { SteppedClock::deliverStarts(); }
  void shoot(const char* name) {
    const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    const QImage image = window->grabWindow();
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(QDir(dir).filePath(QString("kit-%1.png").arg(name))));
  }
  SteppedClock clock_;
};

// At 500 px the incoming page's offset at each time of its 500 ms is 500
// times what is left of the fast-ease-in-to-slow-ease-out curve; popped, it
// leaves along the same curve flipped, so its offset is 500 times the curve.
TEST_F(TransitionsTest, TheIncomingPageSlidesAlongFastEaseInToSlowEaseOut) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Kit
    import Quarn.Widgets
    Rectangle {
      anchors.fill: parent
      color: Kit.colors.surface
      property alias motion: motion
      Rectangle {
        x: motion.belowX; width: parent.width; height: parent.height
        color: Kit.colors.surfaceContainerHigh
        Text { x: 24; y: 24; text: "The page below"; font: Kit.textTheme.titleMedium; color: Kit.colors.onSurface }
      }
      CommonPageTransition { id: motion; anchors.fill: parent }
      Rectangle {
        x: motion.pageX; width: parent.width; height: parent.height
        color: Kit.colors.primaryContainer
        Text { x: 24; y: 24; text: "The incoming page"; font: Kit.textTheme.titleMedium; color: Kit.colors.onPrimaryContainer }
      }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 500, 300);
  QObject* motion = root->property("motion").value<QObject*>();
  ASSERT_TRUE(motion);
  EXPECT_DOUBLE_EQ(motion->property("duration").toDouble(), 500);
  const auto pageX = [&] { return motion->property("pageX").toDouble(); };
  EXPECT_DOUBLE_EQ(pageX(), 500) << "off to the right before the push";

  if (!takeClock()) GTEST_SKIP() << "the render loop keeps its own animation clock; the curves are checked below";
  QMetaObject::invokeMethod(motion, "push");
  deliverStarts();
  for (int ms = 25; ms <= 500; ms += 25) {
    clock_.step(25);
    const double t = ms / 500.0;
    EXPECT_NEAR(pageX(), 500 * (1 - kFastEaseInToSlowEaseOut.transform(t)), 0.05) << "pushed, " << ms << " ms";
    // The legacy curve it replaced would be far behind early on.
    if (ms == 100) {
      EXPECT_LT(pageX(), 500 * (1 - kLegacy.transform(t)) - 50);
      shoot("page-push-100ms");
    }
    if (ms == 250) shoot("page-push-250ms");
  }
  EXPECT_DOUBLE_EQ(pageX(), 0);
  clock_.step(25);
  EXPECT_FALSE(motion->property("running").toBool());

  QMetaObject::invokeMethod(motion, "pop");
  deliverStarts();
  for (int ms = 25; ms <= 500; ms += 25) {
    clock_.step(25);
    const double t = ms / 500.0;
    EXPECT_NEAR(pageX(), 500 * kFastEaseInToSlowEaseOut.transform(t), 0.05) << "popped, " << ms << " ms";
    if (ms == 100) shoot("page-pop-100ms");
  }
  EXPECT_DOUBLE_EQ(pageX(), 500);
}

// The expand mark turns half a turn in 200 ms along the legacy curve, and
// back; made expanded, it starts turned.
TEST_F(TransitionsTest, TheExpandMarkTurnsAlongTheLegacyCurve) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Item {
      anchors.fill: parent
      property alias icon: icon
      property alias open: open
      CommonExpandIcon { id: icon }
      CommonExpandIcon { id: open; x: 40; expanded: true }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 100, 60);
  auto* icon = root->property("icon").value<QQuickItem*>();
  EXPECT_DOUBLE_EQ(root->property("open").value<QQuickItem*>()->rotation(), 180);
  EXPECT_DOUBLE_EQ(icon->rotation(), 0);
  if (!takeClock()) GTEST_SKIP() << "the render loop keeps its own animation clock; the curves are checked below";
  for (bool expanded : {true, false}) {
    SCOPED_TRACE(expanded);
    icon->setProperty("expanded", expanded);
    deliverStarts();
    for (int ms = 20; ms <= 200; ms += 20) {
      clock_.step(20);
      const double turned = 180 * kLegacy.transform(ms / 200.0);
      EXPECT_NEAR(icon->rotation(), expanded ? turned : 180 - turned, 0.05) << ms << " ms";
    }
  }
}

// Whatever drives the clock: the animations that move the incoming page and
// turn the expand mark run on the curves of the motion table, the page's
// both ways (popped, the value runs back down the same curve, which is the
// curve flipped in time).
TEST_F(TransitionsTest, TheAnimationsRunOnTheirCurves) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Item {
      anchors.fill: parent
      property alias motion: motion
      property alias icon: icon
      CommonPageTransition { id: motion; anchors.fill: parent }
      CommonExpandIcon { id: icon }
    })");
  ASSERT_TRUE(root);
  auto curveOf = [&](QObject* owner, const char* name) {
    QObject* animation = owner->findChild<QObject*>(name);
    EXPECT_TRUE(animation) << name;
    return animation ? animation->property("easing").value<QEasingCurve>() : QEasingCurve();
  };
  QObject* motion = root->property("motion").value<QObject*>();
  const QEasingCurve in = curveOf(motion, "primaryIn");
  const QEasingCurve out = curveOf(motion, "primaryOut");
  QObject* turning = root->property("icon").value<QObject*>()->property("turnAnimation").value<QObject*>();
  ASSERT_TRUE(turning);
  const QEasingCurve turn = turning->property("easing").value<QEasingCurve>();
  for (double t = 0.05; t < 1; t += 0.05) {
    EXPECT_NEAR(in.valueForProgress(t), kFastEaseInToSlowEaseOut.transform(t), 2e-3) << t;
    EXPECT_NEAR(out.valueForProgress(t), kFastEaseInToSlowEaseOut.transform(t), 2e-3) << t;
    EXPECT_NEAR(turn.valueForProgress(t), kLegacy.transform(t), 2e-3) << t;
  }
}

// The page closes the container with a value: the opener gets it once the
// surface is back on the row. A close by back (the topmost presentation
// closed without a value) gives null.
TEST_F(TransitionsTest, AnOpenContainerHandsItsValueToTheOpener) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Item {
      id: root
      anchors.fill: parent
      property var results: []
      property var signalled: []
      property alias container: container
      Rectangle {
        y: 80; width: parent.width; height: 56; color: "lightgrey"
        OpenContainer {
          id: container
          anchors.fill: parent
          openComponent: Component { Rectangle { color: "white" } }
          onClosedAgain: result => root.signalled = root.signalled.concat([result])
        }
      }
      function open() { container.openContainer(r => root.results = root.results.concat([r])) }
      function back() { Popups.closeTopmost() }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 400, 600);
  QObject* container = root->property("container").value<QObject*>();
  auto openedRoute = [&] {
    QMetaObject::invokeMethod(root.get(), "open");
    QObject* route = container->property("route").value<QObject*>();
    EXPECT_TRUE(route);
    EXPECT_TRUE(waitUntil([&] { return route->property("status").toInt() == 3; })) << "the container open";
    return route;
  };
  QObject* route = openedRoute();
  QMetaObject::invokeMethod(route, "close", Q_ARG(QVariant, QVariant(QStringLiteral("picked"))));
  ASSERT_TRUE(waitUntil([&] { return root->property("results").toList().size() == 1; })) << "the container closed";
  EXPECT_EQ(root->property("results").toList(), QVariantList{QStringLiteral("picked")});
  EXPECT_EQ(root->property("signalled").toList(), QVariantList{QStringLiteral("picked")});

  route = openedRoute();
  QMetaObject::invokeMethod(root.get(), "back");
  ASSERT_TRUE(waitUntil([&] { return root->property("results").toList().size() == 2; })) << "closed by back";
  const QVariant byBack = root->property("results").toList().at(1);
  EXPECT_TRUE(byBack.isNull()) << byBack.toString().toStdString();
  EXPECT_TRUE(root->property("signalled").toList().at(1).isNull());

  // A close without a value is null too.
  route = openedRoute();
  QMetaObject::invokeMethod(route, "close", Q_ARG(QVariant, QVariant()));
  ASSERT_TRUE(waitUntil([&] { return root->property("results").toList().size() == 3; }));
  EXPECT_TRUE(root->property("results").toList().at(2).isNull());
}

// A pop plays each value back from 1 to 0: the top page along its curve
// flipped, in reverse; the page below along ease-in-to-linear in reverse; the
// shadow along linear-to-ease-out in reverse. Read at a quarter, a half and
// three quarters of the pop.
TEST_F(TransitionsTest, APopRunsEachValueBackAlongItsReverseCurve) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    Item {
      anchors.fill: parent
      property alias motion: motion
      CommonPageTransition { id: motion; anchors.fill: parent }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 400, 300);
  QObject* motion = root->property("motion").value<QObject*>();
  ASSERT_TRUE(motion);
  if (!takeClock()) GTEST_SKIP() << "the render loop keeps its own animation clock";
  QMetaObject::invokeMethod(motion, "push");
  deliverStarts();
  clock_.step(525);
  ASSERT_DOUBLE_EQ(motion->property("primary").toDouble(), 1);

  static constexpr CubicCurve kLinearToEaseOut{0.35, 0.91, 0.33, 0.97};
  static constexpr CubicCurve kEaseInToLinear{0.67, 0.03, 0.65, 0.09};
  struct Row {
    const char* value;
    double (*at)(double);  // the value at `t` of the pop
  } rows[] = {
      {"primary", [](double t) { return kFastEaseInToSlowEaseOut.flippedTransform(1 - t); }},
      {"secondary", [](double t) { return kEaseInToLinear.transform(1 - t); }},
      {"shadow", [](double t) { return kLinearToEaseOut.transform(1 - t); }},
  };
  QMetaObject::invokeMethod(motion, "pop");
  deliverStarts();
  for (const double t : {0.25, 0.5, 0.75}) {
    clock_.step(125);  // 500 ms in four
    for (const Row& r : rows)
      EXPECT_NEAR(motion->property(r.value).toDouble(), r.at(t), 2e-3) << r.value << " at " << t << " of the pop";
  }
}

}  // namespace
}  // namespace app::widgets
