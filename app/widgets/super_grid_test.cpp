// The super grid's preview order, skyline placement (checked against the grid
// layout over random layouts), release and delete.
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <random>

#include "app/widgets/grid.h"
#include "app/widgets/qml_fixture.h"
#include "app/widgets/super_grid.h"

namespace app::widgets {
namespace {

TEST(SuperGridOrderTest, TheDraggedCardMovesAndTheOthersShiftByOne) {
  // Card 1 (at position 1) dragged over the card at position 3: it moves there.
  EXPECT_EQ(hoverOrder({0, 1, 2, 3, 4}, 3, 1, 1), (std::vector<int>{0, 2, 3, 1, 4}));
  // Back up: card 3 at position 3 over position 0.
  EXPECT_EQ(hoverOrder({0, 1, 2, 3, 4}, 0, 3, 3), (std::vector<int>{3, 0, 1, 2, 4}));
  // A second hover continues from the previewed order.
  EXPECT_EQ(hoverOrder({0, 2, 3, 1, 4}, 4, 3, 1), (std::vector<int>{0, 2, 3, 4, 1}));
  // The target counts in the list after the removal: taking out 10 leaves {11, 12}, and position 2
  // is its end.
  EXPECT_EQ(moveEntry(std::vector<int>{10, 11, 12}, 0, 2), (std::vector<int>{11, 12, 10}));
}

TEST(SuperGridSkylineTest, MixedWidthsInTwoColumnsGoToTheLowestLeftmostPlace) {
  // Widths one and two columns of a 2-column grid 200 wide (unit 100, no spacing).
  const std::vector<QSizeF> sizes{{100, 100}, {200, 100}, {100, 200}, {100, 100}, {100, 100}};
  // The wide second card does not fit beside the first and goes below it, over the hole at (100,
  // 0). The third starts at 200 and reaches 400, so the last two stack to its right at 200 and
  // 300.
  EXPECT_EQ(skylinePositions(sizes, {200, 500}, 0, 0),
            (std::vector<QPointF>{{0, 0}, {0, 100}, {0, 200}, {100, 200}, {100, 300}}));
  // The first card alone leaves room to its right for the next narrow one.
  EXPECT_EQ(skylinePositions({{100, 100}, {100, 50}}, {200, 100}, 0, 0), (std::vector<QPointF>{{0, 0}, {100, 0}}));
  // From x 0 the card would end at 300, past the edge at 200, so the starting result with its
  // infinite y comes back.
  EXPECT_EQ(nextFreePlace({{200, 0}}, {300, 10}, 200).y(), std::numeric_limits<double>::infinity());
}

// Random dashboards: whatever the spans and spacings, the preview places every
// card where the grid layout puts it.
TEST(SuperGridSkylineTest, PreviewEqualsTheGridLayoutOverRandomLayouts) {
  // The fixed seed repeats the same layouts on each run, so a failing round can be run again.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 500; ++round) {
    const int columns = std::uniform_int_distribution(1, 6)(rng);
    const double width = std::uniform_real_distribution(120.0, 900.0)(rng);
    const double spacing = std::uniform_int_distribution(0, 3)(rng) * 4.0;
    const int n = std::uniform_int_distribution(0, 14)(rng);
    std::vector<GridChild> children;
    // Spans go up to columns + 1, so cards asking for more columns than the grid has are covered
    // as well.
    for (int i = 0; i < n; ++i)
      children.push_back({std::uniform_int_distribution(1, columns + 1)(rng), std::uniform_int_distribution(1, 3)(rng)});
    const GridPlacement layout = layoutGrid(width, columns, spacing, spacing, children);
    // The preview gets the cell sizes the layout has worked out, so only the placement is
    // compared.
    std::vector<QSizeF> sizes;
    for (const GridCell& c : layout.cells) sizes.emplace_back(c.width, c.height);
    const std::vector<QPointF> preview =
        skylinePositions(sizes, {width, std::max(layout.naturalHeight, 0.0)}, spacing, spacing);
    ASSERT_EQ(preview.size(), layout.cells.size());
    for (std::size_t i = 0; i < preview.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " card " << i << " columns " << columns);
      EXPECT_NEAR(preview[i].x(), layout.cells[i].x, 1e-6);
      EXPECT_NEAR(preview[i].y(), layout.cells[i].y, 1e-6);
    }
  }
}

class SuperGridStateTest : public QmlFixture {
 protected:
  // Only the key tells the cards apart in the checks; the spans do not reach the state's
  // placement, which uses the measured rectangles.
  static QVariantMap card(const QString& key, int cross) {
    return {{"key", key}, {"crossAxisCellCount", cross}, {"mainAxisCellCount", 1}};
  }
  // Three cards of one column in a 2-column grid 200 wide: (0,0), (100,0), (0,100).
  static QVariantList rects() { return {QRectF(0, 0, 100, 100), QRectF(100, 0, 100, 100), QRectF(0, 100, 100, 100)}; }
  static QStringList keys(const QVariantList& items) {
    QStringList out;
    for (const QVariant& v : items) out << v.toMap().value("key").toString();
    return out;
  }
};

TEST_F(SuperGridStateTest, HoverPreviewsThenTheSpringLandsTheCardAndPublishes) {
  SuperGridState st;
  QSignalSpy changed(&st, &SuperGridState::changed);
  st.setItems({card("a", 1), card("b", 1), card("c", 1)});
  EXPECT_EQ(changed.size(), 1);  // once at the start
  st.dragStarted(0, rects(), {200, 200});
  EXPECT_EQ(st.dragIndex(), 0);
  EXPECT_EQ(st.dragSize(), QSizeF(100, 100));
  st.handleWill(2);
  EXPECT_EQ(st.order(), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(st.targetPosition(), 2);
  EXPECT_EQ(st.targetOffset(), QPointF(0, 100));
  // The previewed order b, c, a puts b at (0, 0), c at (100, 0) and a at (0, 100); each
  // displacement is that place minus the card's measured one, for b (0, 0) - (100, 0).
  ASSERT_TRUE(QTest::qWaitFor([&] { return st.displacement(1) == QPointF(-100, 0); }, 2000));
  EXPECT_EQ(st.displacement(2), QPointF(100, -100));
  EXPECT_EQ(st.displacement(0), QPointF(0, 100));
  st.dragEnded({30, 40});
  EXPECT_TRUE(st.dropping());
  EXPECT_EQ(keys(st.currentItems()), (QStringList{"b", "c", "a"}));
  const QFuture<bool> done = st.isTransformCompleter();
  // The flight's ending finishes the future before it publishes, but in one call; qWaitFor looks
  // at its condition between rounds of events, so the checks below find both done.
  ASSERT_TRUE(QTest::qWaitFor([&] { return done.isFinished(); }, 5000));
  EXPECT_TRUE(done.result());
  EXPECT_FALSE(st.dropping());
  // Exact, because the ending sets the flight to the target itself and not to the spring's last
  // position.
  EXPECT_EQ(st.flight(), QPointF(0, 100));
  EXPECT_EQ(keys(st.items()), (QStringList{"b", "c", "a"}));
  EXPECT_EQ(changed.size(), 2);
  EXPECT_EQ(st.dragIndex(), -1);
}

TEST_F(SuperGridStateTest, CrossingSeveralCardsQuicklyPreviewsOnlyTheLast) {
  SuperGridState st;
  st.setItems({card("a", 1), card("b", 1), card("c", 1)});
  st.dragStarted(0, rects(), {200, 200});
  QElapsedTimer clock;
  clock.start();
  st.dragMoved({150, 50});   // b
  st.dragMoved({50, 150});   // c
  // Entering c replaces the pending decision for b, and neither has run yet.
  EXPECT_EQ(st.targetPosition(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return st.targetPosition() != 0; }, 10000));
  // Half the delay, so that a timer firing somewhat early does not fail the test.
  EXPECT_GE(clock.elapsed(), 300) << "nothing decided while the pointer may still move on";
  EXPECT_EQ(st.targetPosition(), 2);  // c's place, not b's
  EXPECT_EQ(st.order(), (std::vector<int>{1, 2, 0}));
  st.dragEnded({0, 0});
  const QFuture<bool> done = st.isTransformCompleter();
  ASSERT_TRUE(QTest::qWaitFor([&] { return done.isFinished(); }, 5000));
}

TEST_F(SuperGridStateTest, ReleaseWithoutHoverFliesBackAndStillPublishes) {
  SuperGridState st;
  QSignalSpy changed(&st, &SuperGridState::changed);
  st.setItems({card("a", 1), card("b", 1), card("c", 1)});
  st.dragStarted(1, rects(), {200, 200});
  st.dragMoved({150, 50});  // over its own place only
  st.dragEnded({120, 70});
  const QFuture<bool> done = st.isTransformCompleter();
  ASSERT_TRUE(QTest::qWaitFor([&] { return done.isFinished(); }, 5000));
  // No hover was decided, so the target is still position 1, and moving entry 1 to 1 leaves the
  // list as it is.
  EXPECT_EQ(keys(st.items()), (QStringList{"a", "b", "c"}));
  EXPECT_EQ(changed.size(), 2);
}

TEST_F(SuperGridStateTest, DeleteSlidesTheOthersThenPublishesWithoutTheCard) {
  SuperGridState st;
  QSignalSpy changed(&st, &SuperGridState::changed);
  st.setItems({card("a", 1), card("b", 1), card("c", 1)});
  st.deleteCard(0, rects(), {200, 200});
  EXPECT_EQ(changed.size(), 1);  // not before the others have slid
  // The new list comes from the callback at the end of the 300 ms slide.
  ASSERT_TRUE(QTest::qWaitFor([&] { return changed.size() == 2; }, 2000));
  EXPECT_EQ(keys(st.items()), (QStringList{"b", "c"}));
  st.handleAdd(card("d", 2));
  EXPECT_EQ(keys(st.items()), (QStringList{"b", "c", "d"}));
  EXPECT_EQ(changed.size(), 3);
}

TEST_F(SuperGridStateTest, WithoutAFlightTheCompleterFinishesAtOnce) {
  SuperGridState st;
  const QFuture<bool> done = st.isTransformCompleter();
  // The promise is finished by a zero timer, so even without a flight the event loop has to turn
  // once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return done.isFinished(); }, 1000));
  EXPECT_TRUE(done.result());
}

}  // namespace
}  // namespace app::widgets
