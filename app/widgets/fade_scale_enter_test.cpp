// The enter box draws its content at the entrance's opacity and scale.
#include <gtest/gtest.h>

#include "app/widgets/motion.h"
#include "app/widgets/qml_fixture.h"

namespace app::widgets {
namespace {

class FadeScaleEnterTest : public SchemedQmlFixture {};

TEST_F(FadeScaleEnterTest, TheContentFollowsTheEntranceAndEndsWhole) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    FadeScaleEnterBox { Rectangle { width: 40; height: 40; color: "red" } })");
  ASSERT_TRUE(root);
  auto* box = qobject_cast<QQuickItem*>(root.get());
  ASSERT_FALSE(box->childItems().isEmpty());
  QQuickItem* content = box->childItems().first();
  show(box, 100, 100);

  // Played once, to the end.
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("progress").toDouble() == 1; }, 5000))
      << "the entrance did not reach its end";
  EXPECT_DOUBLE_EQ(content->scale(), 1);
  EXPECT_DOUBLE_EQ(content->opacity(), 1);
  // Each moment of the run: scale 0.7 at the start, 0.9518 half-way (an
  // ease-out cubic straight on the time would give 0.9625).
  for (const double t : {0.0, 0.1, 0.25, 0.5, 0.75, 1.0}) {
    root->setProperty("progress", t);
    EXPECT_NEAR(content->scale(), fadeScaleEnterScale(t), 1e-6) << "time " << t;
    EXPECT_NEAR(content->opacity(), fadeScaleEnterOpacity(t), 1e-6) << "time " << t;
  }
  root->setProperty("progress", 0.5);
  EXPECT_NEAR(content->scale(), 0.9518, 1e-4);
}

}  // namespace
}  // namespace app::widgets
