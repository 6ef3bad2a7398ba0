#pragma once

// The rules of the small effect widgets that are not plain animation: the
// disabled mask's colour matrix and the split of a text into emoji runs.

#include <QString>

#include <array>
#include <vector>

#include "app/common/color.h"

namespace app::widgets {

/// The disabled mask's matrix, rows of (R, G, B, A, offset) on the 0-255
/// scale: each colour channel becomes 0.2126 R + 0.7152 G + 0.0722 B + 30; alpha kept.
const std::array<std::array<double, 5>, 4>& disabledMaskMatrix();
/// A colour through that matrix.
common::Argb disabledMaskColor(common::Argb c);

/// A piece of a text, in the emoji font or in the text's own style.
struct TextRun {
  QString text;
  bool emoji = false;
  bool operator==(const TextRun&) const = default;
};
/// The runs of `text`, emoji runs apart (a run of several emoji, with their
/// joiners and variation selectors, stays one run).
std::vector<TextRun> emojiRuns(const QString& text);

}  // namespace app::widgets
