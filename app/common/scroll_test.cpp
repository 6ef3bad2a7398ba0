/*
 * Checks the scroll decisions with plain numbers, no view needed. The physics cases share the
 * range 0 to 100 and a tolerance of 1; the box is taken through a series of rebuilds in which each
 * result depends on the ones before.
 */
#include "app/common/scroll.h"

#include <gtest/gtest.h>

namespace app::common {
namespace {

TEST(ScrollTest, ScrollbarsOnlyOnVerticalDesktopScrollables) {
  EXPECT_TRUE(addsScrollbar(true, true));
  EXPECT_FALSE(addsScrollbar(false, true));
  EXPECT_FALSE(addsScrollbar(true, false));
  EXPECT_FALSE(addsScrollbar(true, true, /*hiddenBar=*/true));
}

TEST(ScrollTest, ClampingPhysicsPutsAPositionBeyondAnEdgeBackAtOnce) {
  using K = Ballistic::Kind;
  // The velocity becomes min(0, 300) = 0, while the negative one below is kept.
  EXPECT_EQ(clampingBallistic(120, 0, 100, 300, 1), (Ballistic{K::toEdge, 100, 0}));
  EXPECT_EQ(clampingBallistic(-5, 0, 100, -40, 1), (Ballistic{K::toEdge, 0, -40}));
  // A velocity of 0.5 is under the tolerance, so nothing moves even in mid-range.
  EXPECT_EQ(clampingBallistic(50, 0, 100, 0.5, 1), (Ballistic{}));
  // Fast enough, but pointing out of the range from its edge, as in the next case at the other
  // end.
  EXPECT_EQ(clampingBallistic(100, 0, 100, 30, 1), (Ballistic{}));
  EXPECT_EQ(clampingBallistic(0, 0, 100, -30, 1), (Ballistic{}));
  EXPECT_EQ(clampingBallistic(50, 0, 100, -30, 1), (Ballistic{K::fling, 0, -30}));
}

TEST(ScrollTest, ScrollToEndMovesOnEnablingAndOnNewData) {
  using A = ScrollToEnd::Action;
  ScrollToEnd box;
  EXPECT_EQ(box.rebuilt(false, true), A::none);
  EXPECT_EQ(box.rebuilt(true, false), A::moveAtOnce);
  EXPECT_EQ(box.rebuilt(true, false), A::none);
  EXPECT_EQ(box.rebuilt(true, true), A::moveIfChanged);
  EXPECT_EQ(box.rebuilt(false, true), A::none);
  // Disabling forgot the earlier move, so this counts as enabling anew and wins over the new data.
  EXPECT_EQ(box.rebuilt(true, true), A::moveAtOnce);
  // The move caused by enabling ignores user scrolls; others cancel.
  box.moveStarted();
  EXPECT_FALSE(box.userScrolled());
  box.moveFinished();
  EXPECT_TRUE(box.userScrolled());
  // Without an attached position there is nothing to move.
  EXPECT_FALSE(ScrollToEnd::needsMove(std::nullopt, 100));
  EXPECT_FALSE(ScrollToEnd::needsMove(100, 100));
  EXPECT_TRUE(ScrollToEnd::needsMove(40, 100));
}

}  // namespace
}  // namespace app::common
