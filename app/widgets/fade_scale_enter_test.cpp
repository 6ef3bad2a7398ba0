// The enter box's fade and scale follow its progress through the curves.
#include <QEasingCurve>

#include <gtest/gtest.h>

#include "app/widgets/motion.h"
#include "app/widgets/qml_fixture.h"

namespace app::widgets {
namespace {

class FadeScaleEnterTest : public SchemedQmlFixture {};

TEST_F(FadeScaleEnterTest, ScaleFollowsTheLegacyDecelerateCurveAndOpacityTheFirstThirtyPercent) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    FadeScaleEnterBox { Rectangle { width: 40; height: 40; color: "red" } })");
  ASSERT_TRUE(root);
  auto* box = qobject_cast<QQuickItem*>(root.get());
  QObject* content = root->findChild<QObject*>("fadeScaleEnterContent");
  QObject* animation = root->findChild<QObject*>("fadeScaleEnterAnimation");
  ASSERT_TRUE(content && animation);
  show(box, 100, 100);

  // Played once, to the end.
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("progress").toDouble() == 1; }, 5000))
      << "the enter animation did not reach 1";
  EXPECT_DOUBLE_EQ(content->property("scale").toDouble(), 1);
  EXPECT_DOUBLE_EQ(content->property("opacity").toDouble(), 1);
  EXPECT_FALSE(animation->property("running").toBool());
  EXPECT_EQ(animation->property("duration").toInt(), 300);

  // The time of the animation maps to its progress through ease-in-out.
  const auto easing = animation->property("easing").value<QEasingCurve>();
  struct Case {
    double t;       // share of the 300 ms
    double scale;   // 0.7 + 0.3 × legacy-decelerate(t); a cubic ease-out gives 0.9625 at 0.5
    double opacity; // linear over the first 30 %
  };
  const Case cases[] = {
      {0.0, 0.7, 0.0},    {0.05, 0.7524, 1.0 / 6}, {0.15, 0.8230, 0.5}, {0.3, 0.8935, 1.0},
      {0.5, 0.9518, 1.0}, {0.75, 0.9893, 1.0},     {0.9, 0.9984, 1.0},  {1.0, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(easing.valueForProgress(c.t), kEaseInOut.transform(c.t), 2e-3) << "time " << c.t;
    root->setProperty("progress", c.t);
    const double scale = content->property("scale").toDouble();
    EXPECT_NEAR(scale, 0.7 + 0.3 * kLegacyDecelerate.transform(c.t), 1e-6) << "progress " << c.t;
    EXPECT_NEAR(scale, c.scale, 1e-3) << "progress " << c.t;
    EXPECT_NEAR(content->property("opacity").toDouble(), c.opacity, 1e-6) << "progress " << c.t;
  }
}

}  // namespace
}  // namespace app::widgets
