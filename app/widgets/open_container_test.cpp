// The open-container fade: when the page shows while opening and closing.
#include <gtest/gtest.h>

#include "app/widgets/open_container.h"

namespace app::widgets {
namespace {

using S = TransitionStatus;

TEST(OpenContainerTest, PageInvisibleForTheFirst60MsOfOpening) {
  auto at = [](int ms, S status) { return openContainerOpacity(ms / 300.0, status, false); };
  for (int ms : {0, 30, 59, 60}) EXPECT_DOUBLE_EQ(at(ms, S::forward), 0) << ms;
  EXPECT_NEAR(at(90, S::forward), 0.5, 1e-9);
  for (int ms : {120, 200, 300}) EXPECT_DOUBLE_EQ(at(ms, S::forward), 1) << ms;
  EXPECT_DOUBLE_EQ(at(150, S::completed), 1);
  // Closing runs the value from 1 down: shown for 60 ms, fading for 60, then gone.
  auto closing = [](int ms) { return openContainerOpacity(1 - ms / 300.0, S::reverse, false); };
  for (int ms : {0, 30, 60}) EXPECT_DOUBLE_EQ(closing(ms), 1) << ms;
  EXPECT_NEAR(closing(90), 0.5, 1e-9);
  for (int ms : {120, 200, 300}) EXPECT_DOUBLE_EQ(closing(ms), 0) << ms;
  // The closed part stays opaque.
  EXPECT_DOUBLE_EQ(closedOpacitySequence().transform(0.5), 1);
}

TEST(OpenContainerTest, AnInterruptedTransformKeepsTheUnflippedSequenceAndCurve) {
  EXPECT_TRUE(transitionWasInterrupted(S::forward, S::reverse));
  EXPECT_FALSE(transitionWasInterrupted(S::dismissed, S::forward));
  EXPECT_FALSE(transitionWasInterrupted(S::forward, S::completed));
  // Reversed mid-flight at 0.3: the same opacity as on the way in, no jump.
  EXPECT_DOUBLE_EQ(openContainerOpacity(0.3, S::reverse, true), openContainerOpacity(0.3, S::forward, false));
  const QRectF row(10, 100, 200, 48), page(0, 0, 400, 800);
  EXPECT_EQ(openContainerRect(row, page, 0.3, S::reverse, true), openContainerRect(row, page, 0.3, S::forward, false));
  EXPECT_NE(openContainerRect(row, page, 0.3, S::reverse, false), openContainerRect(row, page, 0.3, S::forward, false));
  EXPECT_EQ(openContainerRect(row, page, 0, S::forward, false), row);
  EXPECT_EQ(openContainerRect(row, page, 1, S::forward, false), page);
}

TEST(OpenContainerTest, FlippedSequencesSwapTheWeights) {
  const TweenSequence s({{0, 0, 0.2}, {0, 1, 0.2}, {1, 1, 0.6}});
  const TweenSequence f = s.flipped();
  EXPECT_DOUBLE_EQ(f.transform(0.5), 0);  // the first item now takes 0.6
  EXPECT_NEAR(f.transform(0.7), 0.5, 1e-9);
  EXPECT_DOUBLE_EQ(f.transform(0.9), 1);
}

}  // namespace
}  // namespace app::widgets
