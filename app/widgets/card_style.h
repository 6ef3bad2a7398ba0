#pragma once

// The colours of the app's card for its kind, selection and interaction state.

#include <optional>

#include "app/common/color_scheme.h"
#include "app/enum/enum.h"

namespace app::widgets {

struct CardColors {
  common::Argb background = 0;
  common::Argb foreground = 0;  // text and icons
  std::optional<common::Argb> outline;  // none: no outline
  bool operator==(const CardColors&) const = default;
};

/// `active`: hovered, focused or pressed.
CardColors cardColors(const common::ColorScheme& scheme, enums::CommonCardType kind, bool selected, bool active);

}  // namespace app::widgets
