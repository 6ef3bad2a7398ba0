// The presentation of sheets by window width and the side sheet's geometry.
#include <gtest/gtest.h>

#include "app/widgets/sheets.h"

namespace app::widgets {
namespace {

TEST(SheetsTest, WidthSixHundredIsMobileAndOneMoreIsASideSheet) {
  EXPECT_EQ(showSheetPresentation(600, false), (SheetPresentation{SheetType::bottomSheet, std::nullopt}));
  EXPECT_EQ(showExtendPresentation(600, 450, true), (SheetPresentation{SheetType::page, std::nullopt}));
  // showSheet: always blurred, 360 wide, the nearest navigator, scroll control passed on.
  EXPECT_EQ(showSheetPresentation(601, true),
            (SheetPresentation{SheetType::sideSheet, SideSheetOptions{360, 5, true, false}}));
  // showExtend: its own width or 360, blur only when asked, the root navigator.
  EXPECT_EQ(showExtendPresentation(601, std::nullopt, false),
            (SheetPresentation{SheetType::sideSheet, SideSheetOptions{360, 0, false, true}}));
  EXPECT_EQ(showExtendPresentation(1200, 600, true),
            (SheetPresentation{SheetType::sideSheet, SideSheetOptions{600, 5, false, true}}));
}

TEST(SheetsTest, SideSheetSlidesInFromTheRightEdge) {
  EXPECT_DOUBLE_EQ(sideSheetX(1000, 360, 0), 1000);  // just beyond the edge
  EXPECT_DOUBLE_EQ(sideSheetX(1000, 360, 1), 640);   // right edge on the window's
  EXPECT_DOUBLE_EQ(sideSheetValue(0), 0);
  EXPECT_DOUBLE_EQ(sideSheetValue(1), 1);
  EXPECT_GT(sideSheetValue(0.25), 0.5);  // decelerating: most of the way early
  EXPECT_DOUBLE_EQ(sideSheetBarrierOpacity(0), 0);
  EXPECT_DOUBLE_EQ(sideSheetBarrierOpacity(1), 0.54);
}

}  // namespace
}  // namespace app::widgets
