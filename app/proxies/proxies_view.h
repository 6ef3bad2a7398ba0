#pragma once

// The rules of the proxies sheet: which group the selector card names and
// what its subtitle says, the grid's row heights and the scroll offset of the
// selected node, the page-storage key of a grid, the sheet's status line, and
// when a choice in the sheet closes it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/enum/enum.h"
#include "app/models/core.h"

namespace app::proxies {

/// The sheet opens at 85 % of the height, is dragged between 50 % and 95 % and snaps to these.
inline constexpr double kSheetInitial = 0.85;
inline constexpr double kSheetMin = 0.50;
inline constexpr double kSheetMax = 0.95;
inline constexpr double kGridSpacing = 8;
inline constexpr double kGridPadding = 16;
inline constexpr double kGridBottomPadding = 96;
/// Below this width the card and the sheet header are compact.
inline constexpr double kCompactWidth = 400;

/// The sheet's height fraction held between 50 % and 95 %, and the snap nearest to it (50, 85 or 95 %).
double clampSheetFraction(double fraction);
double snapSheetFraction(double fraction);

/// The group the selector card names: the first whose upper-case name holds
/// "GLOBAL", else the first; none when no group is shown.
std::optional<std::string> selectorGroupName(const std::vector<std::string>& shownGroups);

/// The card's subtitle.
std::string selectorSubtitle(bool hasProxies, bool usable, const std::optional<std::string>& selectedNode,
                             const std::optional<std::string>& statusMessage);
/// Whether the delay chip follows the subtitle.
bool selectorShowsDelay(bool hasProxies, bool usable, const std::optional<std::string>& selectedNode);
/// The text of the red alert of an unusable subscription.
std::string subscriptionAlertText(const std::optional<std::string>& statusMessage);

/// Line heights of the medium body, small body and small label styles.
struct LineHeights {
  double bodyMedium = 0;
  double bodySmall = 0;
  double labelSmall = 0;
  bool operator==(const LineHeights&) const = default;
};
/// The height of every grid row for a card type.
double itemHeight(enums::ProxyCardType type, const LineHeights& lines);
/// The position of the first node named `selected`, else 0.
std::size_t selectedIndex(const std::vector<models::Proxy>& nodes, const std::optional<std::string>& selected);
/// The scroll offset of the selected row before the top padding: row × height + (row − 1) × 8.
double scrollToSelectedOffset(std::size_t index, std::int64_t columns, double rowHeight);
/// Where the grid jumps: the offset plus 16, at most `maxOffset`; none when the grid cannot scroll.
std::optional<double> scrollTarget(std::size_t index, std::int64_t columns, double rowHeight, double maxOffset);
/// The page-storage key of a group's grid: "<profile id or null>_proxiesTabList_<group>".
std::string pageStorageKey(const std::optional<std::string>& profileId, const std::string& groupName);

/// The status line's kinds.
enum class MessageKind { info = 0, success = 1, error = 2, progress = 3 };
struct MessageData {
  std::string text;
  int kind = 0;
  bool operator==(const MessageData&) const = default;
};
/// Kinds other than 1, 2 and 3 read as information.
MessageKind messageKind(int kind);

/// Watches the selected node of the first shown group and says when a change
/// should close the sheet: not for a change to nothing, to the same value, to
/// the value last seen, nor while a close is being processed.
class SelectionCloser {
 public:
  /// On every build: the first shown group's name and its selected node now.
  void observeGroup(const std::optional<std::string>& firstGroup, const std::optional<std::string>& selected);
  /// A change of that group's selected node; true when the sheet should close.
  bool onSelectionChanged(const std::optional<std::string>& previous, const std::optional<std::string>& next);
  /// The microtask ran: processing ends.
  void done() { processing_ = false; }

 private:
  bool processing_ = false;
  std::optional<std::string> lastSelection_;
  std::optional<std::string> lastGroup_;
};

}  // namespace app::proxies
