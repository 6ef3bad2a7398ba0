/*
 * Picks a bottom sheet, a page or a side sheet from the view's width, and computes a side sheet's
 * position and barrier opacity from its progress. The free functions hold the rules; `SheetRules`
 * calls them and flattens the result into a map. Only side sheets carry options, so the other
 * types yield a map with `type` alone.
 */
#include "app/widgets/sheets.h"

#include "app/widgets/motion.h"

namespace app::widgets {

bool isMobileWidth(double viewWidth) { return viewWidth <= kMobileMaxWidth; }

SheetPresentation showSheetPresentation(double viewWidth, bool isScrollControlled) {
  if (isMobileWidth(viewWidth)) return {SheetType::bottomSheet, std::nullopt};
  return {SheetType::sideSheet, SideSheetOptions{kSideSheetWidth, kCommonBlurSigma, isScrollControlled, false}};
}

SheetPresentation showExtendPresentation(double viewWidth, std::optional<double> maxWidth, bool blur) {
  if (isMobileWidth(viewWidth)) return {SheetType::page, std::nullopt};
  return {SheetType::sideSheet,
          SideSheetOptions{maxWidth.value_or(kSideSheetWidth), blur ? kCommonBlurSigma : 0, false, true}};
}

double sideSheetX(double ownWidth, double childWidth, double animationValue) {
  // For an own width of 1000 and a child of 400, value 0 gives 1000, just past the right edge, and
  // 1 gives 600, flush with it.
  return ownWidth - childWidth * animationValue;
}

double sideSheetValue(double routeProgress) { return kStandardDecelerate.transform(routeProgress); }

double sideSheetBarrierOpacity(double routeProgress) { return kBarrierOpacity * kEase.transform(routeProgress); }

namespace {

QVariantMap toMap(const SheetPresentation& p) {
  QVariantMap m{{"type", static_cast<int>(p.type)}};
  if (p.side) {
    m["maxWidth"] = p.side->maxWidth;
    m["blurSigma"] = p.side->blurSigma;
    m["rootNavigator"] = p.side->rootNavigator;
    m["scrollControlled"] = p.side->scrollControlled;
  }
  return m;
}

}  // namespace

QVariantMap SheetRules::sheet(double viewWidth, bool isScrollControlled) const {
  return toMap(showSheetPresentation(viewWidth, isScrollControlled));
}

QVariantMap SheetRules::extend(double viewWidth, const QVariant& maxWidth, bool blur) const {
  std::optional<double> width;
  // An undefined or null `maxWidth` leaves this empty so that `kSideSheetWidth` applies;
  // converting it would give 0.
  if (maxWidth.isValid() && !maxWidth.isNull()) width = maxWidth.toDouble();
  return toMap(showExtendPresentation(viewWidth, width, blur));
}

}  // namespace app::widgets
