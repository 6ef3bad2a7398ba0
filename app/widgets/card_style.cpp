/*
 * Picks a card's colours from the scheme; a filled card has no outline and ignores `active`, which
 * elsewhere changes the outline alone.
 */
#include "app/widgets/card_style.h"

namespace app::widgets {

using common::opacity60;
using common::opacity80;

CardColors cardColors(const common::ColorScheme& s, enums::CommonCardType kind, bool selected, bool active) {
  if (kind == enums::CommonCardType::filled) {
    if (selected) return {opacity80(s.secondaryContainer), s.onSecondaryContainer, std::nullopt};
    return {s.surfaceContainerHigh, s.onSurfaceVariant, std::nullopt};
  }
  // Activity softens a selected card's outline but gives an unselected one the primary tint.
  if (selected) return {s.secondaryContainer, s.onSecondaryContainer, active ? opacity80(s.primary) : s.primary};
  return {s.surfaceContainerLow, s.onSurfaceVariant, active ? opacity60(s.primary) : s.surfaceContainerHighest};
}

}  // namespace app::widgets
