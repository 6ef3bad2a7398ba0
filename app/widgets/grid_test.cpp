/*
 * Checks the placement rules on plain numbers first, then on a live item. The GridTest cases call
 * layoutGrid and gridOrigin directly and need no Qt Quick scene. GridItemTest builds a GridLayout
 * from QML, shows it so that polishing runs, and uses the layout counter to tell whether a change
 * caused a new layout.
 */
#include "app/widgets/grid.h"

#include <gtest/gtest.h>

#include "app/widgets/qml_fixture.h"

namespace app::widgets {
namespace {

TEST(GridTest, OneByTwoThenTwoOneByOnesFillTwoColumnsTwoUnitsTall) {
  // The unit is 36. The tall child fills column 0 down to 72, so the other two stack in column 1
  // at 0 and 36.
  const GridPlacement p = layoutGrid(72, 2, 0, 0, {{1, 2}, {1, 1}, {1, 1}});
  ASSERT_EQ(p.cells.size(), 3u);
  EXPECT_EQ(p.cells[0], (GridCell{0, 0, 36, 72}));
  EXPECT_EQ(p.cells[1], (GridCell{36, 0, 36, 36}));
  EXPECT_EQ(p.cells[2], (GridCell{36, 36, 36, 36}));
  EXPECT_DOUBLE_EQ(p.naturalHeight, 72);
}

TEST(GridTest, SpacingLiesRightOfEachCellAndTheLastColumnEndsAtTheWidth) {
  // u = (300 + 10) / 3; a 1-wide cell is u - 10 wide, rows step by u.
  const double u = 310.0 / 3;
  const GridPlacement p = layoutGrid(300, 3, 8, 10, {{1, 1}, {1, 1}, {1, 1}, {3, std::nullopt}},
                                     [](std::size_t, double) { return 40.0; });
  EXPECT_DOUBLE_EQ(p.cells[2].x, 2 * u);
  EXPECT_DOUBLE_EQ(p.cells[2].x + p.cells[2].width, 300);
  EXPECT_DOUBLE_EQ(p.cells[0].height, u - 8);
  // Each column ends at (u - 8) + 8 = u, where the full-width child starts; its trailing gap is
  // not part of the natural height.
  EXPECT_DOUBLE_EQ(p.cells[3].y, u);
  EXPECT_DOUBLE_EQ(p.cells[3].width, 300);
  EXPECT_DOUBLE_EQ(p.naturalHeight, u + 40);
}

TEST(GridTest, ASpanWiderThanTheGridTakesEveryColumn) {
  // The span of 5 is cut to 2 columns, while the height is still one unit of 100.
  const GridPlacement p = layoutGrid(200, 2, 0, 0, {{5, 1}});
  EXPECT_EQ(p.cells[0], (GridCell{0, 0, 200, 100}));
}

TEST(GridTest, NoChildrenGiveMinusTheSpacing) {
  EXPECT_DOUBLE_EQ(layoutGrid(200, 2, 6, 0, {}).naturalHeight, -6);
}

TEST(GridTest, OffsetsWithinTheToleranceCountAsLevelAndTheLeftOneWins) {
  // The offsets differ by 0.5, which is level, so the first column's 10.5 is kept although 10 is
  // lower.
  EXPECT_EQ(gridOrigin({10.5, 10}, 2), (GridOrigin{0, 10.5}));
  EXPECT_EQ(gridOrigin({10, 10.5}, 2), (GridOrigin{0, 10}));
  // Lowest free run first, leftmost at that height.
  EXPECT_EQ(gridOrigin({30, 0, 0}, 1), (GridOrigin{1, 0}));
  EXPECT_EQ(gridOrigin({0, 30, 0, 0}, 2), (GridOrigin{2, 0}));
  // No two neighbours are free at 0, so the pair has to start below the 30.
  EXPECT_EQ(gridOrigin({0, 30, 0}, 2), (GridOrigin{0, 30}));
}

class GridItemTest : public QmlFixture {};

TEST_F(GridItemTest, PlacesItsChildrenAndRelaysOutOnlyOnChanges) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Kit
    GridLayout {
      width: 200; crossAxisCount: 2
      property alias first: a
      Rectangle { id: a; GridItem.crossAxisCellCount: 1; GridItem.mainAxisCellCount: 2 }
      Rectangle { id: b; objectName: "b"; GridItem.mainAxisCellCount: 1 }
      Rectangle { id: c; objectName: "c"; implicitHeight: 30 }
    })");
  ASSERT_TRUE(root);
  auto* grid = qobject_cast<GridLayout*>(root.get());
  show(grid, 200, 300);
  auto* b = root->findChild<QQuickItem*>("b");
  auto* c = root->findChild<QQuickItem*>("c");
  EXPECT_EQ(b->position(), QPointF(100, 0));
  // Column 0 is filled to 200 by the first child, so c goes under b and takes its implicit height
  // of 30.
  EXPECT_EQ(c->position(), QPointF(100, 100));
  EXPECT_EQ(c->size(), QSizeF(100, 30));
  EXPECT_DOUBLE_EQ(grid->implicitHeight(), 200);
  const int before = grid->layoutCount();
  // Both values equal the current ones, so the setters return before requesting a polish.
  grid->setCrossAxisCount(2);
  grid->setMainAxisSpacing(0);
  settle();
  EXPECT_EQ(grid->layoutCount(), before);
  // Hiding a child takes it out of the layout, and b moves into the first column.
  root->property("first").value<QQuickItem*>()->setProperty("visible", false);
  settle();
  EXPECT_GT(grid->layoutCount(), before);
  EXPECT_EQ(b->position(), QPointF(0, 0));
}

}  // namespace
}  // namespace app::widgets
