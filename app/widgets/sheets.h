#pragma once

// How secondary content is presented for the window width: a bottom sheet or
// a pushed page up to 600 wide, a modal side sheet from the right edge above
// that; and the side sheet's geometry, barrier and timings.

#include <QObject>
#include <QVariant>

#include <optional>

namespace app::widgets {

enum class SheetType { bottomSheet, sideSheet, page };

/// The mobile presentation holds up to and including this width.
inline constexpr double kMobileMaxWidth = 600;
inline constexpr double kSideSheetWidth = 360;
inline constexpr double kCommonBlurSigma = 5;
inline constexpr double kBarrierOpacity = 0.54;
inline constexpr int kSideSheetForwardMs = 300;
inline constexpr int kSideSheetReverseMs = 200;

bool isMobileWidth(double viewWidth);

/// A side sheet as `showSheet` or `showExtend` opens it.
struct SideSheetOptions {
  double maxWidth = kSideSheetWidth;
  double blurSigma = 0;  // 0: no blur
  bool scrollControlled = false;
  bool rootNavigator = false;
  bool operator==(const SideSheetOptions&) const = default;
};

/// What `showSheet` or `showExtend` does at a window width.
struct SheetPresentation {
  SheetType type = SheetType::bottomSheet;
  std::optional<SideSheetOptions> side;  // set for the side sheet
  bool operator==(const SheetPresentation&) const = default;
};

/// `showSheet`: a bottom sheet on the mobile view, else a side sheet 360 wide,
/// always blurred, on the nearest navigator.
SheetPresentation showSheetPresentation(double viewWidth, bool isScrollControlled);
/// `showExtend`: a page on the mobile view, else a side sheet of the given
/// width (360 when none), blurred only when asked, on the root navigator.
SheetPresentation showExtendPresentation(double viewWidth, std::optional<double> maxWidth, bool blur);

/// The sheet's left edge: just beyond the right edge at 0, flush with it at 1.
double sideSheetX(double ownWidth, double childWidth, double animationValue);
/// The sheet's animation value for the route's progress (the same curve both ways).
double sideSheetValue(double routeProgress);
/// The barrier's opacity for the route's progress.
double sideSheetBarrierOpacity(double routeProgress);

/// The same rules for QML (the `Sheets` singleton of Quarn.Kit).
class SheetRules final : public QObject {
  Q_OBJECT
 public:
  enum Type { BottomSheet = static_cast<int>(SheetType::bottomSheet), SideSheet = static_cast<int>(SheetType::sideSheet),
              Page = static_cast<int>(SheetType::page) };
  Q_ENUM(Type)
  Q_PROPERTY(double sideSheetWidth READ sideSheetWidth CONSTANT)
  Q_PROPERTY(double blurSigma READ blurSigma CONSTANT)
  Q_PROPERTY(double barrierOpacity READ barrierOpacity CONSTANT)
  Q_PROPERTY(int forwardMs READ forwardMs CONSTANT)
  Q_PROPERTY(int reverseMs READ reverseMs CONSTANT)

  using QObject::QObject;
  double sideSheetWidth() const { return kSideSheetWidth; }
  double blurSigma() const { return kCommonBlurSigma; }
  double barrierOpacity() const { return kBarrierOpacity; }
  int forwardMs() const { return kSideSheetForwardMs; }
  int reverseMs() const { return kSideSheetReverseMs; }

  /// {type, maxWidth, blurSigma, rootNavigator, scrollControlled}
  Q_INVOKABLE QVariantMap sheet(double viewWidth, bool isScrollControlled) const;
  /// `maxWidth` null or undefined for the default.
  Q_INVOKABLE QVariantMap extend(double viewWidth, const QVariant& maxWidth, bool blur) const;
  Q_INVOKABLE double sheetX(double ownWidth, double childWidth, double value) const {
    return sideSheetX(ownWidth, childWidth, value);
  }
  Q_INVOKABLE double value(double progress) const { return sideSheetValue(progress); }
  Q_INVOKABLE double barrier(double progress) const { return sideSheetBarrierOpacity(progress); }
};

}  // namespace app::widgets
