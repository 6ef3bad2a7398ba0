/*
 * Maps a colour through a fixed matrix and splits a text into alternating emoji and plain runs.
 * disabledMaskColor takes its rows from disabledMaskMatrix and packs the rounded results again.
 * emojiRuns walks whole code points, so a surrogate pair is never cut, and asks continuesEmoji
 * only when isEmojiCodePoint says no.
 */
#include "app/widgets/effects.h"

#include <QList>

#include <algorithm>
#include <cmath>

namespace app::widgets {
namespace {

bool isEmojiCodePoint(char32_t c) {
  return (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x1F000 && c <= 0x1F2FF) ||
         (c >= 0x1F1E6 && c <= 0x1F1FF) || c == 0x2B50 || c == 0x2B55 || c == 0x2934 || c == 0x2935;
}

// Joiners, variation selectors, skin tones and keycap marks continue an emoji run.
bool continuesEmoji(char32_t c) {
  return c == 0x200D || c == 0xFE0F || c == 0xFE0E || c == 0x20E3 || (c >= 0x1F3FB && c <= 0x1F3FF) ||
         (c >= 0xE0020 && c <= 0xE007F);
}

}  // namespace

const std::array<std::array<double, 5>, 4>& disabledMaskMatrix() {
  static const std::array<std::array<double, 5>, 4> m = {{
      {0.2126, 0.7152, 0.0722, 0, 30},
      {0.2126, 0.7152, 0.0722, 0, 30},
      {0.2126, 0.7152, 0.0722, 0, 30},
      {0, 0, 0, 1, 0},
  }};
  return m;
}

common::Argb disabledMaskColor(common::Argb c) {
  const auto& m = disabledMaskMatrix();
  const std::array<double, 4> in = {double(common::redOf(c)), double(common::greenOf(c)), double(common::blueOf(c)),
                                    double(common::alphaOf(c))};
  std::array<std::uint8_t, 4> out{};
  for (std::size_t row = 0; row < 4; ++row) {
    // The sum starts from the offset column, so black comes out as 30 in each colour channel.
    double v = m[row][4];
    for (std::size_t k = 0; k < 4; ++k) v += m[row][k] * in[k];
    // The colour weights sum to 1, so white reaches 285; without the clamp the cast would wrap it
    // to 29.
    out[row] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  }
  return common::argbOf(out[3], out[0], out[1], out[2]);
}

std::vector<TextRun> emojiRuns(const QString& text) {
  std::vector<TextRun> runs;
  const auto ucs4 = text.toUcs4();
  for (qsizetype i = 0; i < ucs4.size(); ++i) {
    const char32_t c = static_cast<char32_t>(ucs4[i]);
    bool emoji = isEmojiCodePoint(c);
    // A joiner or selector is emoji only right after an emoji run; at the start or after plain
    // text it stays text.
    if (!emoji && continuesEmoji(c) && !runs.empty() && runs.back().emoji) emoji = true;
    const QString piece = QString::fromUcs4(&c, 1);
    if (runs.empty() || runs.back().emoji != emoji) {
      runs.push_back({piece, emoji});
    } else {
      runs.back().text += piece;
    }
  }
  return runs;
}

}  // namespace app::widgets
