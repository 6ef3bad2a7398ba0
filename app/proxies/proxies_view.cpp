/*
 * Decides what the proxies sheet and its selector card show, from plain arguments and, where no
 * message is given, localized texts. Scroll placement is a chain: selectedIndex() finds the node,
 * scrollToSelectedOffset() turns its index into a row offset, and scrollTarget() adds the padding
 * and caps the result. SelectionCloser alone keeps state: observeGroup() sets the selection to
 * compare with, onSelectionChanged() accepts a change against it, and done() has to follow before
 * another change is accepted.
 */
#include "app/proxies/proxies_view.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/l10n/app_localizations.h"

namespace app::proxies {
namespace {

std::string upper(std::string s) {
  // toupper() is undefined for negative values, so each byte passes through unsigned char first.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string text(const QString& s) { return s.toStdString(); }

}  // namespace

double clampSheetFraction(double fraction) { return std::clamp(fraction, kSheetMin, kSheetMax); }

double snapSheetFraction(double fraction) {
  const double f = clampSheetFraction(fraction);
  // Only a strictly nearer snap replaces the current best. 0.6 is 0.1 from 0.50 and 0.25 from
  // 0.85, so it snaps to 0.50, while 0.7 stays at 0.85.
  double best = kSheetInitial;
  for (double snap : {kSheetMin, kSheetInitial, kSheetMax}) {
    if (std::abs(f - snap) < std::abs(f - best)) best = snap;
  }
  return best;
}

std::optional<std::string> selectorGroupName(const std::vector<std::string>& shownGroups) {
  if (shownGroups.empty()) return std::nullopt;
  for (const auto& name : shownGroups) {
    if (upper(name).find("GLOBAL") != std::string::npos) return name;
  }
  return shownGroups.front();
}

std::string selectorSubtitle(bool hasProxies, bool usable, const std::optional<std::string>& selectedNode,
                             const std::optional<std::string>& statusMessage) {
  const l10n::AppLocalizations texts;
  // The order matters: an unusable subscription hides the other states, and an empty status
  // message counts as none.
  if (!usable) return statusMessage && !statusMessage->empty() ? *statusMessage : text(texts.invalidSubscription());
  if (!hasProxies) return text(texts.clickToUpdateNodes());
  if (!selectedNode) return text(texts.noNodesAvailable());
  return *selectedNode;
}

bool selectorShowsDelay(bool hasProxies, bool usable, const std::optional<std::string>& selectedNode) {
  return hasProxies && usable && selectedNode && !selectedNode->empty();
}

std::string subscriptionAlertText(const std::optional<std::string>& statusMessage) {
  if (statusMessage && !statusMessage->empty()) return *statusMessage;
  return text(l10n::AppLocalizations().planError());
}

double itemHeight(enums::ProxyCardType type, const LineHeights& l) {
  switch (type) {
    case enums::ProxyCardType::expand: return l.bodyMedium + l.bodySmall + 20 + l.labelSmall + 2;
    case enums::ProxyCardType::shrink: return l.bodyMedium + l.bodySmall + 20;
    case enums::ProxyCardType::min: return l.bodySmall + 20;
  }
  return l.bodyMedium + l.bodySmall + 20;
}

std::size_t selectedIndex(const std::vector<models::Proxy>& nodes, const std::optional<std::string>& selected) {
  if (!selected) return 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].name == *selected) return i;
  }
  return 0;
}

double scrollToSelectedOffset(std::size_t index, std::int64_t columns, double rowHeight) {
  // At least one column avoids a division by zero and a negative count turning into a huge
  // unsigned one. Index 5 in 2 columns is row 2, so rows of 56 give 2 × 56 + 8 = 120; row 0 gives
  // -8.
  const auto row = static_cast<double>(index / static_cast<std::size_t>(std::max<std::int64_t>(columns, 1)));
  return row * rowHeight + (row - 1) * kGridSpacing;
}

std::optional<double> scrollTarget(std::size_t index, std::int64_t columns, double rowHeight, double maxOffset) {
  if (maxOffset <= 0) return std::nullopt;
  // With the padding, row 0 lands at 8 and the 120 above becomes 136, unless maxOffset is smaller.
  return std::min(scrollToSelectedOffset(index, columns, rowHeight) + kGridPadding, maxOffset);
}

std::string pageStorageKey(const std::optional<std::string>& profileId, const std::string& groupName) {
  return profileId.value_or("null") + "_proxiesTabList_" + groupName;
}

MessageKind messageKind(int kind) {
  switch (kind) {
    case 1: return MessageKind::success;
    case 2: return MessageKind::error;
    case 3: return MessageKind::progress;
    default: return MessageKind::info;
  }
}

void SelectionCloser::observeGroup(const std::optional<std::string>& firstGroup,
                                   const std::optional<std::string>& selected) {
  // The same group keeps its old baseline, so a new selection in it still counts as a change in
  // onSelectionChanged().
  if (!firstGroup || firstGroup == lastGroup_) return;
  lastGroup_ = firstGroup;
  lastSelection_ = selected;
}

bool SelectionCloser::onSelectionChanged(const std::optional<std::string>& previous,
                                         const std::optional<std::string>& next) {
  // With "A" last seen, a change to "B" is accepted once; repeats are refused, and so is any other
  // node until done() runs.
  if (processing_ || !next || next->empty() || next == previous || next == lastSelection_) return false;
  processing_ = true;
  lastSelection_ = next;
  return true;
}

}  // namespace app::proxies
